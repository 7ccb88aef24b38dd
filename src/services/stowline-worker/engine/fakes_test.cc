// The engine's fake store keeps the contract of the real state store (its
// fake sinks run the sink's contract beside them, in sink/).
#include "services/stowline-worker/engine/fakes_test.h"

#include "services/stowline-worker/state/contract.h"

namespace stw::engine::testing {
namespace {

using state::StoreContract;

INSTANTIATE_TEST_SUITE_P(Fake, StoreContract,
                         ::testing::Values(state::StoreUnderTest{
                             "fake",
                             [](const std::string&) -> std::shared_ptr<state::Store> {
                               return std::make_shared<FakeStore>();
                             }}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace stw::engine::testing

// The engine's fakes keep the contracts of the real sink and state store.
#include "services/stowline-worker/engine/fakes_test.h"

#include "services/stowline-worker/sink/conformance.h"
#include "services/stowline-worker/state/contract.h"

namespace stw::engine::testing {
namespace {

using sink::SinkConformance;
using state::StoreContract;

INSTANTIATE_TEST_SUITE_P(
    Fake, SinkConformance,
    ::testing::Values(sink::SinkUnderTest{"fake",
                                          [](const std::string&) -> std::shared_ptr<sink::Sink> {
                                            return std::make_shared<FakeSink>();
                                          }},
                      sink::SinkUnderTest{"listing",
                                          [](const std::string&) -> std::shared_ptr<sink::Sink> {
                                            return std::make_shared<ListingSink>();
                                          }}),
    [](const auto& param_info) { return param_info.param.name; });

INSTANTIATE_TEST_SUITE_P(Fake, StoreContract,
                         ::testing::Values(state::StoreUnderTest{
                             "fake",
                             [](const std::string&) -> std::shared_ptr<state::Store> {
                               return std::make_shared<FakeStore>();
                             }}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace stw::engine::testing

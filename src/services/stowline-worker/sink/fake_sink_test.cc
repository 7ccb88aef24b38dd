// The in-memory sinks keep the contract of the real ones.
#include "services/stowline-worker/sink/fake_sink_test.h"

#include "services/stowline-worker/sink/conformance.h"

namespace stw::sink::testing {
namespace {

// The factories ignore the scratch directory they are handed, since these sinks keep everything in
// memory. The name generator uses the short names as test name suffixes.
INSTANTIATE_TEST_SUITE_P(
    Fake, SinkConformance,
    ::testing::Values(SinkUnderTest{"fake",
                                    [](const std::string&) -> std::shared_ptr<Sink> {
                                      return std::make_shared<FakeSink>();
                                    }},
                      SinkUnderTest{"listing",
                                    [](const std::string&) -> std::shared_ptr<Sink> {
                                      // ListingSink adds List and ListUnder, which a plain
                                      // FakeSink does not offer.
                                      return std::make_shared<ListingSink>();
                                    }}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace stw::sink::testing

// The behaviour every sink must show, as a parameterised test suite. A sink's
// test file instantiates it with a factory:
//   INSTANTIATE_TEST_SUITE_P(Local, SinkConformance, ::testing::Values(SinkUnderTest{...}));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "services/stowline-worker/sink/sink.h"

namespace stw::sink {

struct SinkUnderTest {
  std::string name;
  // Makes a fresh, empty sink; scratch is a private directory for the call.
  // Whatever the sink needs (a server, say) may live as long as it does.
  std::function<std::shared_ptr<Sink>(const std::string& scratch)> make;
};

inline void PrintTo(const SinkUnderTest& sink, std::ostream* os) { *os << sink.name; }

class SinkConformance : public ::testing::TestWithParam<SinkUnderTest> {};

using MemoryStream = StringReadStream;

}  // namespace stw::sink

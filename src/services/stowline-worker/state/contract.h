// The behaviour every state store must show, as a parameterised test suite,
// so that the engine's in-memory store cannot drift from the real one. A
// store's test instantiates it with a factory:
//   INSTANTIATE_TEST_SUITE_P(SQLite, StoreContract, ::testing::Values(StoreUnderTest{...}));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "services/stowline-worker/state/state.h"

namespace stw::state {

struct StoreUnderTest {
  std::string name;
  // Makes a fresh, empty, writable store; scratch is a private directory.
  std::function<std::shared_ptr<Store>(const std::string& scratch)> make;
};

inline void PrintTo(const StoreUnderTest& store, std::ostream* os) { *os << store.name; }

class StoreContract : public ::testing::TestWithParam<StoreUnderTest> {};

}  // namespace stw::state

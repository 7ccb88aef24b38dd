// The behaviour every keychain must show, as a parameterised test suite, so
// that the store's in-memory keychain cannot drift from the real one. A
// keychain's test instantiates it with a factory:
//   INSTANTIATE_TEST_SUITE_P(Memory, KeyringContract, ::testing::Values(KeyringUnderTest{...}));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "services/stowline-worker/credentials/keyring.h"

namespace stw::credentials {

struct KeyringUnderTest {
  std::string name;
  // Makes a fresh, empty, usable keychain; whatever it needs (a session
  // bus) lives as long as the keychain.
  std::function<std::shared_ptr<Keyring>()> make;
};

inline void PrintTo(const KeyringUnderTest& keyring, std::ostream* os) { *os << keyring.name; }

class KeyringContract : public ::testing::TestWithParam<KeyringUnderTest> {};

}  // namespace stw::credentials

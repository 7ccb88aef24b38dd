/*
 * Checks a keychain only through the Keyring interface, so the same tests fit every implementation
 * that supplies a factory. Each test makes its own keychain and relies on it being empty at the
 * start. Between them they cover replacing, keying and deleting, and the error for an absent
 * entry.
 */
#include "services/stowline-worker/credentials/keyring_contract.h"

namespace stw::credentials {
namespace {

TEST_P(KeyringContract, ASetEntryIsReadBackAndReplacedWhole) {
  const auto keyring = GetParam().make();
  EXPECT_TRUE(keyring->Check().has_value());
  // Absence has to be this very sentinel, since callers tell it apart from other failures with Is.
  EXPECT_TRUE(Is(keyring->Get("stowline", "github:source").error(), ErrKeychainNotFound));

  // Secrets are texts of any shape: JSON, line breaks, non-ASCII.
  const std::string first = "{\"access_token\":\"gho_1\",\n\"note\":\"caf\xc3\xa9\"}";
  ASSERT_TRUE(keyring->Set("stowline", "github:source", first).has_value());
  EXPECT_EQ(keyring->Get("stowline", "github:source").value(), first);
  ASSERT_TRUE(keyring->Set("stowline", "github:source", "second").has_value());
  // The second secret is shorter than the first, so leftovers of the old text would show.
  EXPECT_EQ(keyring->Get("stowline", "github:source").value(), "second");
}

TEST_P(KeyringContract, EntriesAreKeyedByServiceAndAccountTogether) {
  // Joined with a slash, the first two pairs would both read "stowline/a/b".
  const auto keyring = GetParam().make();
  // Pairs that one joined text would confuse are different entries.
  ASSERT_TRUE(keyring->Set("stowline/a", "b", "one").has_value());
  ASSERT_TRUE(keyring->Set("stowline", "a/b", "two").has_value());
  // This account is the beginning of "a/b", so a lookup by prefix would be caught too.
  ASSERT_TRUE(keyring->Set("stowline", "a", "three").has_value());
  EXPECT_EQ(keyring->Get("stowline/a", "b").value(), "one");
  EXPECT_EQ(keyring->Get("stowline", "a/b").value(), "two");
  EXPECT_EQ(keyring->Get("stowline", "a").value(), "three");
  EXPECT_TRUE(Is(keyring->Get("other", "a").error(), ErrKeychainNotFound));
}

TEST_P(KeyringContract, ADeletedEntryIsGoneAndDeletingNothingSaysSo) {
  const auto keyring = GetParam().make();
  ASSERT_TRUE(keyring->Set("stowline", "github:source", "secret").has_value());
  // A neighbour under the same service shows that a delete matches the account as well.
  ASSERT_TRUE(keyring->Set("stowline", "github:destination", "kept").has_value());
  ASSERT_TRUE(keyring->Delete("stowline", "github:source").has_value());
  EXPECT_TRUE(Is(keyring->Get("stowline", "github:source").error(), ErrKeychainNotFound));
  // The second delete finds nothing and has to report that instead of success.
  EXPECT_TRUE(Is(keyring->Delete("stowline", "github:source").error(), ErrKeychainNotFound));
  EXPECT_EQ(keyring->Get("stowline", "github:destination").value(), "kept");
}

}  // namespace
}  // namespace stw::credentials

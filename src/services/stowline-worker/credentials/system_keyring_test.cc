// The store against the real Secret Service (gnome-keyring on a private
// bus), checked with secret-tool as an independent client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <vector>

#include "services/stowline-worker/credentials/keyring_contract.h"
#include "services/stowline-worker/credentials/store.h"
#include "tests/support/bounded.h"
#include "tests/support/fake_clock.h"
#include "tests/support/keyring_session.h"
#include "tests/support/temp_dir.h"

namespace stw::credentials {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using stw::testing::Await;
using stw::testing::Bounded;
using stw::testing::FakeClock;
using stw::testing::KeyringSession;
using stw::testing::ReadFile;
using stw::testing::TempDir;
using namespace std::chrono_literals;

Credential Login(const std::string& token) {
  Credential c;
  c.Kind = std::string(kKindGitHubApp);
  c.AccessToken = token;
  c.Login = "octo";
  return c;
}

TEST(SystemKeyringTest, TheStoreAndSecretToolSeeTheSameEntries) {
  KeyringSession session;
  TempDir dir;
  Store store = Store::Open(dir.str());
  auto saved = store.Save(Background(), "github:source", Login("gho_first"), Mode::kAuto);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->Store, Backend::kKeychain);
  EXPECT_FALSE(saved->Fallback) << saved->Fallback.Message();
  EXPECT_THAT(ReadFile(store.Path()), Not(HasSubstr("gho_first")));

  auto looked_up =
      session.SecretTool({"lookup", "service", "stowline", "account", "github:source"});
  EXPECT_EQ(looked_up.exit_code, 0) << looked_up.out;
  EXPECT_EQ(looked_up.out, R"({"kind":"github-app","access_token":"gho_first","login":"octo"})");

  // An entry another client wrote is read as it is.
  auto stored = session.SecretTool(
      {"store", "--label=replaced", "service", "stowline", "account", "github:source"},
      R"({"kind":"gh-cli","access_token":"gho_second"})");
  ASSERT_EQ(stored.exit_code, 0) << stored.out;
  auto got = store.Get(Background(), "github:source");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->AccessToken, "gho_second");
  EXPECT_EQ(got->Kind, kKindGhCLI);

  stored = session.SecretTool(
      {"store", "--label=broken", "service", "stowline", "account", "github:source"}, "not json");
  ASSERT_EQ(stored.exit_code, 0) << stored.out;
  EXPECT_EQ(store.Get(Background(), "github:source").error().Message(),
            "credentials: the OS keychain entry stowline/github:source is not valid; log in again");

  ASSERT_EQ(
      session.SecretTool({"clear", "service", "stowline", "account", "github:source"}).exit_code,
      0);
  EXPECT_EQ(
      store.Get(Background(), "github:source").error().Message(),
      "credentials: " + store.Path() +
          " lists github:source in the OS keychain, but the keychain has no such entry; log in again");
}

// An entry another client wrote first under the same attributes is one
// that the worker's own store does not replace: a save removes it, so that
// no reader, the worker or secret-tool, sees the spent token it holds.
TEST(SystemKeyringTest, ASaveLeavesOnlyItsOwnEntry) {
  KeyringSession session;
  TempDir dir;
  Store store = Store::Open(dir.str());
  ASSERT_EQ(
      session
          .SecretTool({"store", "--label=stale", "service", "stowline", "account", "github:source"},
                      R"({"kind":"gh-cli","access_token":"gho_spent"})")
          .exit_code,
      0);
  auto saved = store.Save(Background(), "github:source", Login("gho_new"), Mode::kKeychain);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->Store, Backend::kKeychain);
  EXPECT_EQ(store.Get(Background(), "github:source")->AccessToken, "gho_new");
  const auto found =
      session.SecretTool({"search", "--all", "service", "stowline", "account", "github:source"});
  EXPECT_THAT(found.out, Not(HasSubstr("gho_spent"))) << found.out;
  EXPECT_THAT(found.out, HasSubstr("gho_new")) << found.out;
  EXPECT_EQ(session.SecretTool({"lookup", "service", "stowline", "account", "github:source"}).out,
            R"({"kind":"github-app","access_token":"gho_new","login":"octo"})");
}

TEST(SystemKeyringTest, MovingToTheFileAndDeletingLeaveNoSecretBehind) {
  KeyringSession session;
  TempDir dir;
  Store store = Store::Open(dir.str());
  ASSERT_EQ(store.Save(Background(), "github:source", Login("gho_1"), Mode::kKeychain)->Store,
            Backend::kKeychain);
  ASSERT_EQ(store.Save(Background(), "github:source", Login("gho_2"), Mode::kFile)->Store,
            Backend::kFile);
  EXPECT_NE(
      session.SecretTool({"lookup", "service", "stowline", "account", "github:source"}).exit_code,
      0);
  EXPECT_EQ(store.Get(Background(), "github:source")->AccessToken, "gho_2");

  // An entry only the keychain still holds.
  ASSERT_EQ(
      session
          .SecretTool({"store", "--label=orphan", "service", "stowline", "account", "orphan"}, "{}")
          .exit_code,
      0);
  const auto [removed, err] = store.Delete(Background(), "orphan");
  EXPECT_TRUE(removed);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(session.SecretTool({"lookup", "service", "stowline", "account", "orphan"}).exit_code,
            0);
}

TEST(SystemKeyringTest, ALockedKeychainIsAFailureNotAMissingEntry) {
  KeyringSession session;
  TempDir dir;
  Store store = Store::Open(dir.str());
  ASSERT_EQ(store.Save(Background(), "github:source", Login("gho"), Mode::kAuto)->Store,
            Backend::kKeychain);
  session.Lock();
  EXPECT_EQ(
      store.Get(Background(), "github:source").error().Message(),
      "credentials: read github:source from the OS keychain: secret service: the keychain is locked");
  // On a clock that never ends the keychain's time-out, a prompt waited for
  // would hang the save.
  Store unprompted(dir.str(), SystemKeyring(), kKeychainTimeout, std::make_shared<FakeClock>());
  auto saved = Bounded("a save to a locked keychain", [&] {
    return unprompted.Save(Background(), "github:destination", Login("gho"), Mode::kAuto);
  });
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->Store, Backend::kFile);
  EXPECT_EQ(saved->Fallback.Message(), "secret service: the keychain is locked");
}

TEST(SystemKeyringTest, AHungKeychainIsAbandonedAndTheLoginLandsInTheFile) {
  KeyringSession session;
  TempDir dir;
  // Set up with an ample time-out, so that a slow machine times only the
  // calls to the hung keychain below.
  Store patient(dir.str(), SystemKeyring(), 60s);
  ASSERT_EQ(patient.Save(Background(), "github:source", Login("gho_1"), Mode::kAuto)->Store,
            Backend::kKeychain);
  const auto clock = std::make_shared<FakeClock>();
  Store store(dir.str(), SystemKeyring(), 2s, clock);
  session.Pause();
  auto saving = std::async(std::launch::async, [&] {
    return store.Save(Background(), "github:source", Login("gho_2"), Mode::kAuto);
  });
  // Two calls, each abandoned at its time-out: the save, and removing the
  // older keychain entry; nothing waits for the hung keychain beyond that.
  stw::testing::Reached(clock->AwaitDeadlines(1), "the first keychain call");
  clock->Advance(2s);
  stw::testing::Reached(clock->AwaitDeadlines(2), "the second keychain call");
  clock->Advance(2s);
  auto saved = Await(saving, "a save to a hung keychain");
  session.Resume();
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->Store, Backend::kFile);
  EXPECT_EQ(
      saved->Fallback.Message(),
      "the OS keychain did not answer within 2s (it may be locked and waiting for a password prompt)");
  EXPECT_EQ(clock->Deadlines(), (std::vector<std::chrono::nanoseconds>{2s, 2s}));
  EXPECT_EQ(store.Get(Background(), "github:source")->AccessToken, "gho_2");
}

// At once: on a clock that never ends the keychain's time-out, with the
// reason the keychain gave.
Saved SaveWithoutAKeychain(const std::string& dir) {
  Store store(dir, SystemKeyring(), kKeychainTimeout, std::make_shared<FakeClock>());
  auto saved = Bounded("a save without a keychain", [&] {
    return store.Save(Background(), "github:source", Login("gho"), Mode::kAuto);
  });
  EXPECT_TRUE(saved.has_value()) << saved.error().Message();
  if (!saved) return {};
  EXPECT_EQ(saved->Store, Backend::kFile);
  EXPECT_EQ(store.Get(Background(), "github:source")->AccessToken, "gho");
  return *saved;
}

TEST(SystemKeyringTest, WithoutASecretServiceAutoSavesToTheFileAtOnce) {
  KeyringSession bus_only(KeyringSession::Service::kNone);
  TempDir dir;
  EXPECT_EQ(SaveWithoutAKeychain(dir.str()).Fallback.Message(),
            "secret service: The name org.freedesktop.secrets was not provided by any .service "
            "files");
}

TEST(SystemKeyringTest, WithoutASessionBusAutoSavesToTheFileAtOnce) {
  TempDir dir;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", dir.str().c_str(), 1);
  EXPECT_EQ(SaveWithoutAKeychain((dir / "config").string()).Fallback.Message(),
            "secret service: Cannot autolaunch D-Bus without X11 $DISPLAY");
}

// The Secret Service on a private bus, which lives as long as the keychain.
std::shared_ptr<Keyring> SessionKeyring() {
  struct Held {
    KeyringSession session;
    std::shared_ptr<Keyring> keyring = SystemKeyring();
  };
  auto held = std::make_shared<Held>();
  return {held, held->keyring.get()};
}

INSTANTIATE_TEST_SUITE_P(SecretService, KeyringContract,
                         ::testing::Values(KeyringUnderTest{"secret_service", SessionKeyring}));

}  // namespace
}  // namespace stw::credentials

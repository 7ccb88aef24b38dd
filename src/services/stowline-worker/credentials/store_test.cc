/*
 * Exercises the login store against real temporary directories, with keychains that live in memory
 * or hang on purpose. Many tests build a Fixture, save through its store, and compare what the
 * store returns with what credentials.json and the keychain then hold. Failures are switched on
 * and off in the in-memory keychain during a test, so the steps within one depend on their order.
 * Keychain time-outs are counted on a fake clock, while threads and child processes cover waiting,
 * cancelling and concurrent writers. The end checks modes and keys and runs the shared keyring
 * contract on the in-memory keychain.
 */
#include "services/stowline-worker/credentials/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/text/rfc3339.h"
#include "services/stowline-worker/credentials/keyring_contract.h"
#include "services/stowline-worker/credentials/memory_keyring_test.h"
#include "tests/support/bounded.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace stw::credentials {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;
using stw::testing::ReadFile;
using stw::testing::TempDir;
using namespace std::chrono_literals;

// A keychain whose every call waits until it is released.
class HangingKeyring : public Keyring {
 public:
  Result<std::string> Get(const std::string&, const std::string&) override {
    hang();
    return std::string("{}");
  }
  Status Set(const std::string&, const std::string&, const std::string&) override {
    hang();
    return Ok();
  }
  Status Delete(const std::string&, const std::string&) override {
    hang();
    return Ok();
  }
  Status Check() override {
    hang();
    return Ok();
  }
  // Waits until a call has begun; false when none has.
  [[nodiscard]] bool AwaitCall() {
    // The predicate reads the counter, so a call that began before this wait is seen too and no
    // notification can be missed. The wait is bounded by kHangBound, after which the result is
    // false.
    std::unique_lock lock(mu_);
    return began_.wait_for(lock, stw::testing::kHangBound, [this] { return calls_ > 0; });
  }
  // Opened by the test with a single count_down. A latch stays open once it reaches zero, so later
  // calls pass straight through; until then a thread inside hang() cannot end, which is why a test
  // must open it before it finishes.
  std::latch release{1};

 private:
  void hang() {
    {
      // The lock covers only the count. Holding it across release.wait() would block AwaitCall,
      // which needs the same mutex to see that the call has begun.
      std::lock_guard lock(mu_);
      ++calls_;
    }
    began_.notify_all();
    release.wait();
  }
  std::mutex mu_;
  std::condition_variable began_;
  int calls_ = 0;
};

// Dereferences the parse result unchecked, so it takes only well-formed timestamps such as the
// literals in these tests.
TimePoint At(const char* rfc3339) { return *text::ParseRFC3339(rfc3339); }

// Both secrets derive from the token, so one short word tells logins apart: Login("t1") has access
// token "t1" and refresh token "r-t1". The other fields are the same for each login.
Credential Login(const std::string& token) {
  Credential c;
  c.Kind = std::string(kKindGitHubApp);
  c.AccessToken = token;
  c.RefreshToken = "r-" + token;
  c.ExpiresAt = At("2026-12-15T10:00:00.5Z");
  c.Login = "octo";
  return c;
}

// Member order matters: the store is built from dir and keyring, so both must be declared before
// it, and it is destroyed before them. Tests keep using keyring directly to inject failures or to
// change entries behind the store's back.
struct Fixture {
  TempDir dir;
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  Store store{(dir / "config").string(), keyring, 2s};
};

TEST(StoreTest, NothingStoredYet) {
  Fixture f;
  // A missing file reads as an empty store, not as an error.
  auto listed = f.store.List();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(Is(f.store.Lookup("github:source").error(), ErrNothingStored));
  EXPECT_TRUE(Is(f.store.Get(Background(), "github:source").error(), ErrNothingStored));
  // Deleting an unknown key is no failure: it reports false with an empty error, whereas Update on
  // the same key fails with ErrNothingStored.
  const auto [removed, err] = f.store.Delete(Background(), "github:source");
  EXPECT_FALSE(removed);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(
      Is(f.store.Update(Background(), "github:source", Login("t")).error(), ErrNothingStored));
  // Neither the reads nor the Delete and Update that found nothing may leave a credentials.json
  // behind.
  EXPECT_FALSE(fs::exists(f.store.Path()));
}

TEST(StoreTest, TheFileIsWrittenInItsExactForm) {
  Fixture f;
  Credential full;
  full.Kind = std::string(kKindOpenRouter);
  full.AccessToken = "sk-<&>";
  full.RefreshToken = "refresh";
  full.ExpiresAt = At("2026-12-15T10:00:00.123456789Z");
  full.RefreshExpiresAt = At("2027-06-01T00:00:00Z");
  full.Login = "octo";
  full.ClientID = "Iv1.abc";
  // The offset is resolved to an instant: 09:00:00.5+01:00 is written as 08:00:00.5Z, and the
  // login read back still compares equal to this one.
  full.CreatedAt = At("2026-12-15T09:00:00.5+01:00");
  full.Note = "a <b> & \"c\"\n";
  ASSERT_TRUE(f.store.Save(Background(), "openrouter:default", full, Mode::kFile).has_value());
  Credential agent;
  agent.Kind = std::string(kKindAgent);
  agent.AccessToken = "agent-secret";
  auto saved =
      f.store.Save(Background(), AgentKey("https://Control.Example:443/"), agent, Mode::kAuto);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->Store, Backend::kKeychain);
  EXPECT_FALSE(saved->Fallback);

  // Compared byte for byte, so a change of layout, field order or escaping fails here. The agent
  // entry comes first although it was saved second, because keys are sorted. Empty fields are left
  // out, and the keychain login shows only its kind and where it lives, without its token.
  EXPECT_EQ(ReadFile(f.store.Path()), R"({
  "version": 1,
  "credentials": {
    "agent:https://control.example": {
      "kind": "agent",
      "store": "keychain"
    },
    "openrouter:default": {
      "kind": "openrouter",
      "access_token": "sk-\u003c\u0026\u003e",
      "refresh_token": "refresh",
      "expires_at": "2026-12-15T10:00:00.123456789Z",
      "refresh_expires_at": "2027-06-01T00:00:00Z",
      "login": "octo",
      "client_id": "Iv1.abc",
      "created_at": "2026-12-15T08:00:00.5Z",
      "note": "a \u003cb\u003e \u0026 \"c\"\n",
      "store": "file"
    }
  }
}
)");
  // The in-memory keychain names an entry service/account. Its value is the login itself as
  // compact JSON, without the "store" member that the index adds.
  EXPECT_EQ(f.keyring->Entries().at("stowline/agent:https://control.example"),
            R"({"kind":"agent","access_token":"agent-secret"})");
  // The mask 0777 drops the file type bits from st_mode. The login file and its lock file must be
  // open to their owner alone, and so must the directory.
  struct stat st {};
  ASSERT_EQ(stat(f.store.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((f.store.Path() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((f.dir / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Read back: the file's login whole, the keychain's from the keychain.
  EXPECT_EQ(*f.store.Get(Background(), "openrouter:default"), full);
  EXPECT_EQ(f.store.Get(Background(), "agent:https://control.example")->AccessToken,
            "agent-secret");
  auto listed = f.store.List();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Key, "agent:https://control.example");
  EXPECT_EQ((*listed)[0].Store, Backend::kKeychain);
  EXPECT_EQ((*listed)[1].Login, "octo");
  // This login's secrets are in the file itself, so List has to strip them; they are not absent
  // merely because they live elsewhere.
  EXPECT_TRUE((*listed)[1].AccessToken.empty() && (*listed)[1].RefreshToken.empty());
  EXPECT_EQ(f.store.Lookup("openrouter:default")->ClientID, "Iv1.abc");
}

TEST(StoreTest, BackendsAndFallbacks) {
  Fixture f;
  // Keychain mode that cannot use the keychain changes nothing.
  f.keyring->FailSets(Errorf("refused"));
  auto refused = f.store.Save(Background(), "github:source", Login("t1"), Mode::kKeychain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "credentials: store github:source in the OS keychain: refused");
  // The keychain is tried before the index is written, so a refused save leaves no entry pointing
  // at a secret that was never stored.
  EXPECT_FALSE(fs::exists(f.store.Path()));
  // Auto falls back to the file and says why.
  auto fell_back = f.store.Save(Background(), "github:source", Login("t1"), Mode::kAuto);
  ASSERT_TRUE(fell_back.has_value());
  EXPECT_EQ(fell_back->Store, Backend::kFile);
  EXPECT_EQ(fell_back->Fallback.Message(), "refused");
  EXPECT_EQ(f.store.Get(Background(), "github:source")->AccessToken, "t1");

  // A keychain login moved to the file leaves no secret in the keychain.
  f.keyring->FailSets(Error());
  // An empty Error switched the failure off, so saving the same key again moves the login from the
  // file to the keychain.
  ASSERT_EQ(f.store.Save(Background(), "github:source", Login("t2"), Mode::kAuto)->Store,
            Backend::kKeychain);
  EXPECT_EQ(f.keyring->Entries().size(), 1u);
  // Mode file must also remove the t2 entry from the keychain, or a secret no longer in use would
  // stay there.
  ASSERT_EQ(f.store.Save(Background(), "github:source", Login("t3"), Mode::kFile)->Store,
            Backend::kFile);
  EXPECT_TRUE(f.keyring->Entries().empty());

  // Update keeps a login where it lives, and falls back when the keychain
  // refuses.
  ASSERT_EQ(f.store.Save(Background(), "github:destination", Login("d1"), Mode::kAuto)->Store,
            Backend::kKeychain);
  // Update takes no mode; it finds in the index that this login lives in the keychain and writes
  // d2 there.
  auto updated = f.store.Update(Background(), "github:destination", Login("d2"));
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->Store, Backend::kKeychain);
  EXPECT_EQ(f.store.Get(Background(), "github:destination")->AccessToken, "d2");
  f.keyring->FailSets(Errorf("locked"));
  updated = f.store.Update(Background(), "github:destination", Login("d3"));
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->Store, Backend::kFile);
  EXPECT_EQ(updated->Fallback.Message(), "locked");
  // The refused write leaves d2 in the keychain, so reading d3 shows that Get follows the index to
  // the file and does not prefer the keychain's copy.
  EXPECT_EQ(f.store.Get(Background(), "github:destination")->AccessToken, "d3");
  EXPECT_EQ(f.store.Update(Background(), "github:source", Login("t4"))->Store, Backend::kFile);
}

TEST(StoreTest, KeychainEntriesThatAreGoneOrDamaged) {
  Fixture f;
  ASSERT_TRUE(f.store.Save(Background(), "github:source", Login("t"), Mode::kAuto).has_value());
  // Damages the secret behind the store's back, under the same service and account the store uses,
  // while the index still lists the login.
  ASSERT_TRUE(f.keyring->Set("stowline", "github:source", "not json").has_value());
  EXPECT_EQ(f.store.Get(Background(), "github:source").error().Message(),
            "credentials: the OS keychain entry stowline/github:source is not valid; log in again");
  // With the entry gone, the index and the keychain disagree. Get reports that disagreement and
  // names the file, instead of answering that nothing is stored.
  ASSERT_TRUE(f.keyring->Delete("stowline", "github:source").has_value());
  EXPECT_EQ(
      f.store.Get(Background(), "github:source").error().Message(),
      "credentials: " + f.store.Path() +
          " lists github:source in the OS keychain, but the keychain has no such entry; log in again");
  // Lookup never asks the keychain.
  EXPECT_EQ(f.store.Lookup("github:source")->Login, "octo");
}

TEST(StoreTest, DeleteRemovesFromBothPlaces) {
  Fixture f;
  ASSERT_TRUE(f.store.Save(Background(), "a", Login("1"), Mode::kAuto).has_value());
  ASSERT_TRUE(f.store.Save(Background(), "b", Login("2"), Mode::kFile).has_value());
  // Only the keychain still holds c.
  ASSERT_TRUE(f.keyring->Set("stowline", "c", "{}").has_value());
  // Covers three layouts: a is indexed with its secret in the keychain, b is wholly in the file,
  // and c is in the keychain without being in the index. Delete has to count c as removed too.
  for (const char* key : {"a", "b", "c"}) {
    const auto [removed, err] = f.store.Delete(Background(), key);
    EXPECT_TRUE(removed) << key;
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_TRUE(f.keyring->Entries().empty());
  EXPECT_TRUE(f.store.List()->empty());
  EXPECT_FALSE(f.store.Delete(Background(), "a").first);

  // A save that fell back to the file leaves the keychain's older copy;
  // removing the login removes that copy too, or says that it stays.
  ASSERT_EQ(f.store.Save(Background(), "d", Login("old"), Mode::kKeychain)->Store,
            Backend::kKeychain);
  // FailSets refuses writes but not deletions, so the Update below falls back to the file while
  // the later Delete can still clear the old copy.
  f.keyring->FailSets(Errorf("secret service: the keychain is locked"));
  ASSERT_EQ(f.store.Update(Background(), "d", Login("new"))->Store, Backend::kFile);
  ASSERT_EQ(f.keyring->Entries().count("stowline/d"), 1u);
  EXPECT_TRUE(f.store.Delete(Background(), "d").first);
  EXPECT_TRUE(f.keyring->Entries().empty());
  f.keyring->FailSets(Error());
  ASSERT_EQ(f.store.Save(Background(), "e", Login("file"), Mode::kFile)->Store, Backend::kFile);
  // Plants a keychain copy beside a login that lives in the file, the state a fallen-back save
  // leaves.
  ASSERT_TRUE(f.keyring->Set("stowline", "e", "{}").has_value());
  f.keyring->FailDeletes(Error(ErrKeychainLocked));
  // Both results carry meaning here: removed is true because the file's entry went, and err is set
  // because the keychain's copy could not be deleted. A caller that looks at only one of them
  // misses half the outcome.
  const auto [removed, err] = f.store.Delete(Background(), "e");
  EXPECT_TRUE(removed);
  EXPECT_EQ(
      err.Message(),
      "credentials: an older copy of e stays in the OS keychain, which is locked; unlock it and log out again");
  EXPECT_TRUE(f.store.List()->empty());
}

// A writer killed between writing the new file and renaming it leaves a
// temporary file with secrets in it: the next write or removal takes it.
TEST(StoreTest, LeftoverTemporaryFilesGoWithTheNextWriteOrRemoval) {
  Fixture f;
  ASSERT_TRUE(f.store.Save(Background(), "a", Login("1"), Mode::kFile).has_value());
  const fs::path dir = fs::path(f.store.Path()).parent_path();
  const fs::path leftover = dir / ".credentials.json.Zq81.tmp";
  // Differs from the leftover only in its base name, to show that the clean-up matches the store's
  // own temporary files and not each .tmp file in the directory.
  const fs::path unrelated = dir / ".other.json.Zq81.tmp";
  for (const auto& path : {leftover, unrelated}) std::ofstream(path) << "{\"secret\":1}";
  ASSERT_TRUE(f.store.Save(Background(), "b", Login("2"), Mode::kFile).has_value());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(unrelated));
  std::ofstream(leftover) << "{}";
  // The clean-up runs even when the key is unknown and Delete has nothing to remove.
  EXPECT_FALSE(f.store.Delete(Background(), "never-stored").first);
  EXPECT_FALSE(fs::exists(leftover));
}

// Before a login flow makes a secret, the store says whether it can keep it.
TEST(StoreTest, CheckWritableBeforeAFlow) {
  Fixture f;
  for (const Mode mode : {Mode::kAuto, Mode::kKeychain, Mode::kFile})
    EXPECT_TRUE(f.store.CheckWritable(Background(), mode).has_value()) << ModeName(mode);
  // The refusal of writes also reaches CheckWritable. Mode auto still passes because the file can
  // take the login, while mode keychain has no second place and must fail.
  f.keyring->FailSets(Errorf("secret service: the keychain is locked"));
  EXPECT_TRUE(
      f.store.CheckWritable(Background(), Mode::kAuto).has_value());  // falls back to the file
  EXPECT_EQ(
      f.store.CheckWritable(Background(), Mode::kKeychain).error().Message(),
      "credentials: the OS keychain cannot store a login now: secret service: the keychain is locked");
  Store without((f.dir / "other").string(), nullptr, 1s);
  EXPECT_FALSE(without.CheckWritable(Background(), Mode::kKeychain).has_value());
  // An ofstream makes no directories, so config must already exist at this point. The damaged file
  // then fails the check even for mode file, because a save has to read the existing logins first.
  std::ofstream(f.store.Path()) << "{damaged";
  EXPECT_THAT(f.store.CheckWritable(Background(), Mode::kFile).error().Message(),
              HasSubstr("is not valid JSON"));
}

// Ctrl-C ends a wait for the keychain, and for another call of the store
// that holds it, at once rather than after the keychain's time-out (which
// never passes here).
TEST(StoreTest, EveryWaitEndsWithTheContext) {
  TempDir dir;
  auto keyring = std::make_shared<HangingKeyring>();
  // This clock is never advanced, so the 30s time-out cannot end a wait; only the contexts can.
  Store store(dir.str(), keyring, 30s, std::make_shared<stw::testing::FakeClock>());
  auto [first_ctx, cancel_first] = WithCancel(Background());
  auto first = std::async(std::launch::async, [&, ctx = first_ctx] {
    return store.Save(ctx, "a", Login("1"), Mode::kKeychain);
  });
  // The first save must be inside the keychain call, and so hold the store's lock, before the
  // second call starts. Otherwise Get could take the lock first and answer ErrNothingStored.
  stw::testing::Reached(keyring->AwaitCall(), "the keychain call");
  // The second call waits behind the first until its own deadline.
  auto [second_ctx, cancel_second] = WithTimeout(Background(), 300ms);
  auto second = store.Get(second_ctx, "a");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrDeadlineExceeded)) << second.error().Message();
  cancel_first();
  // The save returns while the keychain call is still hanging, since the latch opens only below.
  // Cancelling abandons the call instead of waiting for it.
  const auto cancelled = stw::testing::Await(first, "a cancelled keychain call");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().Message();
  keyring->release.count_down();
}

TEST(StoreTest, ADamagedOrNewerFileStopsEverythingAndIsKept) {
  struct Case {
    const char* text;
    std::string message;  // after the path
  };
  // The byte position counts from one, so the x in {x is byte 2. The second case is well-formed
  // JSON with a number where a string belongs, and is reported the same way. The third has a
  // format above 1, which gets its own message without the advice to move the file away.
  const Case cases[] = {
      {"{x",
       " is not valid JSON (invalid character 'x' at byte 2 of the JSON input); move it away and log in again"},
      {R"({"version": 1, "credentials": {"k": {"kind": 7}}})",
       R"( is not valid JSON (member "kind": type must be string, but is number); move it away and log in again)"},
      {R"({"version": 2, "credentials": {}})",
       " was written by a newer version of the worker (format 2)"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case; the path differs each time, which is why the cases hold
    // only the text after it.
    Fixture f;
    f.dir.Write("config/credentials.json", c.text);
    const std::string want = "credentials: " + f.store.Path() + c.message;
    EXPECT_EQ(f.store.List().error().Message(), want);
    EXPECT_EQ(f.store.Lookup("k").error().Message(), want);
    EXPECT_EQ(f.store.Get(Background(), "k").error().Message(), want);
    EXPECT_EQ(f.store.Save(Background(), "k", Login("t"), Mode::kFile).error().Message(), want);
    EXPECT_EQ(f.store.Update(Background(), "k", Login("t")).error().Message(), want);
    EXPECT_EQ(f.store.Delete(Background(), "k").second.Message(), want);
    // Save, Update and Delete must stop before writing: replacing a file they cannot read would
    // lose the logins in it.
    EXPECT_EQ(ReadFile(f.store.Path()), c.text);
  }
}

TEST(StoreTest, AFileWithoutVersionIsReadAndRewrittenAsVersionOne) {
  Fixture f;
  // Written by hand without a "version" member, which is accepted on reading. The save below
  // rewrites the whole file, so it must add the version and carry the old login over.
  f.dir.Write(
      "config/credentials.json",
      R"({"credentials": {"old": {"kind": "gh-cli", "access_token": "gho", "store": "file"}}})");
  EXPECT_EQ(f.store.Get(Background(), "old")->AccessToken, "gho");
  ASSERT_TRUE(f.store.Save(Background(), "new", Login("t"), Mode::kFile).has_value());
  const std::string text = ReadFile(f.store.Path());
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n")) << text;
  EXPECT_EQ(f.store.Get(Background(), "old")->Kind, kKindGhCLI);
}

TEST(StoreTest, AHangingKeychainIsAbandonedAfterTheTimeOut) {
  TempDir dir;
  auto keyring = std::make_shared<HangingKeyring>();
  // Expires only when the test, the store and the abandoned call have all let go of the keychain,
  // so it shows when the last of them is done.
  std::weak_ptr<Keyring> watched = keyring;
  {
    const auto clock = std::make_shared<stw::testing::FakeClock>();
    Store store(dir.str(), keyring, 300ms, clock);
    auto saving = std::async(std::launch::async, [&] {
      return store.Save(Background(), "github:source", Login("t"), Mode::kAuto);
    });
    stw::testing::Reached(keyring->AwaitCall(), "the keychain call");
    // Moves the clock by exactly the store's time-out, once the save is known to be waiting in the
    // keychain. Mode auto then turns the time-out into a save to the file.
    clock->Advance(300ms);
    const auto saved = stw::testing::Await(saving, "a save past the keychain's time-out");
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    EXPECT_EQ(saved->Store, Backend::kFile);
    EXPECT_EQ(
        saved->Fallback.Message(),
        "the OS keychain did not answer within 300ms (it may be locked and waiting for a password prompt)");
    // The one call the keychain was asked, and its time-out, and no other.
    EXPECT_EQ(clock->Deadlines(), std::vector<std::chrono::nanoseconds>{300ms});
    // The index places this login in the file, so Get succeeds although the keychain still hangs;
    // a keychain call here would wait on a clock that no longer moves.
    EXPECT_EQ(store.Get(Background(), "github:source")->AccessToken, "t");
  }
  // The abandoned call ends after its store is gone, and lets go of the
  // keychain without touching the store.
  keyring->release.count_down();
  // Drops the test's own reference after the latch is opened through it. The abandoned call
  // finishes in its own time, so the expiry is polled for and not checked once.
  keyring.reset();
  EXPECT_TRUE(stw::testing::Eventually([&] { return watched.expired(); }));
}

TEST(StoreTest, WithoutAKeychain) {
  TempDir dir;
  Store store(dir.str(), nullptr, 1s);
  auto saved = store.Save(Background(), "k", Login("t"), Mode::kAuto);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Store, Backend::kFile);
  EXPECT_TRUE(Is(saved->Fallback, ErrNoKeychain));
  // Mode keychain fails without a keychain but leaves the login saved before it in place, which is
  // why the Delete below still finds k to remove.
  EXPECT_EQ(store.Save(Background(), "k", Login("t"), Mode::kKeychain).error().Message(),
            "credentials: store k in the OS keychain: no OS keychain is available");
  EXPECT_TRUE(store.Delete(Background(), "k").first);
}

TEST(StoreTest, TwoProcessesSavingAtOnceKeepEachOthersLogins) {
  TempDir dir;
  constexpr int kRounds = 150;
  std::vector<std::jthread> writers;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<process::Outcome> outcomes(2);
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop variable changes and ends while the thread
    // still runs. Each thread runs a separate process, so the store's mutex cannot order the
    // writers; only a lock shared through the file system can.
    writers.emplace_back([&, i] {
      process::Options options;
      options.path = STW_SAVE_HELPER;
      options.args = {dir.str(), i == 0 ? "first" : "second", std::to_string(kRounds)};
      options.env = process::InheritedEnvironment();
      outcomes[i] = process::Run(Background(), options);
    });
  }
  // Destroying a jthread joins it, so the outcomes are complete before they are read.
  writers.clear();  // joined
  for (const auto& outcome : outcomes) ASSERT_EQ(outcome.exit_code, 0);
  Store store(dir.str(), nullptr, 1s);
  auto listed = store.List();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  // Two writers with 150 logins each make 300. If one process overwrote the file from a stale
  // read, the other's logins would vanish and the count would fall short.
  EXPECT_EQ(listed->size(), 2u * kRounds);
}

TEST(KeysTest, ModesAndKeys) {
  for (const char* good : {"auto", "keychain", "file"}) EXPECT_EQ(ModeName(*ParseMode(good)), good);
  // Modes match exactly: upper case, surrounding spaces, the empty string and longer words are all
  // refused.
  for (const char* bad : {"Auto", " file", "", "files"}) {
    ASSERT_FALSE(ParseMode(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseMode("Auto").error().Message(),
            R"(unknown store "Auto" (want auto, keychain or file))");
  EXPECT_EQ(GitHubKey("destination"), "github:destination");
  // Spaces around the URL and the trailing slash go, and scheme and host become lower case, but
  // port 8080 and the path /api stay because they tell servers apart.
  EXPECT_EQ(AgentKey(" HTTP://LocalHost:8080/api/ "), "agent:http://localhost:8080/api");
}

INSTANTIATE_TEST_SUITE_P(Memory, KeyringContract,
                         ::testing::Values(KeyringUnderTest{
                             "memory", [] { return std::make_shared<MemoryKeyring>(); }}));

}  // namespace
}  // namespace stw::credentials

// Archives encrypted to public keys by the built program: what it stores in
// every sink opens with the real age and either identity to the source's
// refs; verify checks them without a key and restores them with one;
// restore with a foreign identity or none refuses cleanly; nothing
// readable is left on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/age_key.h"
#include "tests/e2e/every_sink.h"
#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"

namespace stw::e2e {
namespace {

using stw::testing::MustGit;
using ::testing::HasSubstr;
using ::testing::Not;

int Sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string Refs(const std::string& repository) {
  return MustGit(repository, {"for-each-ref", "--format=%(objectname) %(refname)"});
}

// Whether the file begins as a plaintext archive does: a bundle, or gzip.
bool PlainArchive(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string start(16, '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  start.resize(static_cast<size_t>(in.gcount()));
  return start.starts_with("# v2 git bundle") || start.starts_with("# v3 git bundle") ||
         start.starts_with("\x1f\x8b");
}

class EncryptionTest : public LocalBackupTest {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    for (const char* name : {"one", "two", "foreign"})
      keys_.push_back(MakeAgeKey(dir_ / "keys" / (std::string(name) + ".txt")));
    settings_.push_back("BACKUP_ENCRYPT_RECIPIENTS=" + keys_[0].recipient + "," +
                        keys_[1].recipient);
  }

  using Key = AgeKey;
  const Key& One() const { return keys_[0]; }
  const Key& Two() const { return keys_[1]; }
  const Key& Foreign() const { return keys_[2]; }

  // The refs of the bundle in file, decrypted by the real age with key.
  std::string RefsOpenedWith(const fs::path& file, const Key& key, const std::string& as) {
    const fs::path bundle = dir_ / (as + ".bundle");
    EXPECT_EQ(Sh("age -d -i " + key.file + " -o " + bundle.string() + " " + file.string()), 0);
    const std::string mirror = (dir_ / (as + ".git")).string();
    MustGit("", {"clone", "--quiet", "--mirror", bundle.string(), mirror});
    return Refs(mirror);
  }

  // Every file under the work directory that holds a private key or a
  // plaintext archive.
  std::vector<std::string> Readable() const {
    std::vector<std::string> found;
    if (!fs::exists(dir_ / "work-tmp")) return found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "work-tmp")) {
      if (!entry.is_regular_file()) continue;
      if (PlainArchive(entry.path()) ||
          stw::testing::ReadFile(entry.path()).find("AGE-SECRET-KEY-") != std::string::npos)
        found.push_back(entry.path().string());
    }
    return found;
  }

  std::vector<Key> keys_;
};

class EncryptionInEverySinkTest : public EncryptionTest,
                                  public ::testing::WithParamInterface<SinkKind> {
 protected:
  void SetUp() override {
    EncryptionTest::SetUp();
    settings_.insert(settings_.end(), sink_.Settings().begin(), sink_.Settings().end());
  }

  SinkUnderTest sink_{GetParam(), dir_};
};

TEST_P(EncryptionInEverySinkTest, EveryArchiveOpensWithEitherKeyAndRestoresEveryRef) {
  const Outcome run = Worker({"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr(R"("key":"octo__alpha.bundle.age")"));
  for (const char* name : {"alpha", "beta"}) {
    const fs::path stored = sink_.Fetch("octo__" + std::string(name) + ".bundle.age");
    EXPECT_FALSE(PlainArchive(stored));
    const std::string source = Refs(hub_.RepoDir("octo", name));
    EXPECT_EQ(RefsOpenedWith(stored, One(), std::string(name) + "-one"), source) << name;
    EXPECT_EQ(RefsOpenedWith(stored, Two(), std::string(name) + "-two"), source) << name;
  }
  EXPECT_EQ(Readable(), std::vector<std::string>{});

  const Outcome sealed = Worker({"verify"});
  EXPECT_EQ(sealed.status, 0) << sealed.out << sealed.err;
  EXPECT_THAT(sealed.out, HasSubstr("encrypted to 2 recipients; checked without a key"));
  const Outcome opened = Worker({"verify"}, {"BACKUP_DECRYPT_IDENTITY=" + Two().file});
  EXPECT_EQ(opened.status, 0) << opened.out << opened.err;
  EXPECT_THAT(opened.out, Not(HasSubstr("without a key")));

  const Outcome restored = Worker({"restore", "--to", (dir_ / "restored").string()},
                                  {"BACKUP_DECRYPT_IDENTITY=" + One().file});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  for (const char* name : {"alpha", "beta"}) {
    EXPECT_EQ(Refs((dir_ / "restored/octo" / (std::string(name) + ".git")).string()),
              Refs(hub_.RepoDir("octo", name)));
  }
  EXPECT_EQ(Readable(), std::vector<std::string>{});
}

// Encryption covers the sink, not this machine's cache: a run that keeps
// mirrors warns at its start that they hold the plain history; with the
// cache off, or without encryption, nothing is said.
TEST_F(EncryptionTest, ARunWarnsThatKeptMirrorsAreNotEncrypted) {
  const std::string warning = R"("msg":"Kept mirrors are not encrypted)";
  const Outcome kept = Worker({"run"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_THAT(
      kept.err,
      HasSubstr(
          warning +
          R"(: the cache holds the plain history of every repository backed up, and its Git LFS objects","service":"stowline-worker","dir":")" +
          (dir_ / "mirrors").string() +
          R"(","remedy":"keep BACKUP_CACHE_DIR on an encrypted file system, or set BACKUP_CACHE=false)"));
  EXPECT_LT(kept.err.find(warning), kept.err.find("Repositories listed"));
  const Outcome off = Worker({"run"}, {"BACKUP_CACHE=false"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_THAT(off.err, Not(HasSubstr(warning)));
  const Outcome plain = Worker({"run"}, {"BACKUP_ENCRYPT_RECIPIENTS="});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.err, Not(HasSubstr(warning)));
  EXPECT_THAT(Worker({"run", "--dry-run"}).err, Not(HasSubstr(warning)));
}

INSTANTIATE_TEST_SUITE_P(Sinks, EncryptionInEverySinkTest,
                         ::testing::Values(SinkKind::kLocal, SinkKind::kGit, SinkKind::kS3),
                         SinkName);

// A foreign identity or none restores nothing; a changed byte is found
// without a key; an unchanged repository is not encrypted again.
// The records beside encrypted archives are sealed as they are: without the
// state file they open with an identity, and without one nothing of them
// is read or trusted.
TEST_F(EncryptionTest, WithoutTheStateFileTheSealedRecordsOpenOnlyWithAnIdentity) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  const fs::path record = dir_ / "archives" / "octo__alpha.bundle.age.record";
  ASSERT_TRUE(fs::exists(record));
  EXPECT_THAT(stw::testing::ReadFile(record), Not(HasSubstr("refs/heads/main")));
  fs::remove(dir_ / "app.db");

  const Outcome sealed = Worker({"restore", "--to", (dir_ / "none").string()});
  EXPECT_EQ(sealed.status, 1) << sealed.out << sealed.err;
  EXPECT_THAT(sealed.out, HasSubstr("[WARN] record octo__alpha.bundle.age.record not used: it is "
                                    "encrypted; set BACKUP_DECRYPT_IDENTITY to read it"))
      << sealed.out;
  EXPECT_FALSE(fs::exists(dir_ / "none" / "octo" / "alpha.git"));

  const std::vector<std::string> identity = {"BACKUP_DECRYPT_IDENTITY=" + One().file};
  const Outcome restored = Worker({"restore", "--to", (dir_ / "restored").string()}, identity);
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(Refs((dir_ / "restored" / "octo" / "alpha.git").string()),
            Refs(hub_.RepoDir("octo", "alpha")));
  const Outcome verified = Worker({"verify"}, identity);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_FALSE(fs::exists(dir_ / "app.db"));
  EXPECT_TRUE(Readable().empty());
}

TEST_F(EncryptionTest, WrongKeysAndDamageAreRefusedCleanly) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  EXPECT_EQ(
      Sql("SELECT recipients FROM worker_repo_encryption WHERE repo_full_name = 'octo/alpha'"),
      (One().recipient < Two().recipient ? One().recipient + "," + Two().recipient
                                         : Two().recipient + "," + One().recipient) +
          "\n");
  const Outcome again = Worker({"run"});
  EXPECT_THAT(again.err, HasSubstr(R"("backed_up":0,"unchanged":3)")) << again.err;

  const fs::path restored = dir_ / "restored";
  const Outcome foreign = Worker({"restore", "--to", restored.string(), "octo/alpha"},
                                 {"BACKUP_DECRYPT_IDENTITY=" + Foreign().file});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_THAT(foreign.out, HasSubstr("unreadable"));
  EXPECT_THAT(foreign.out, HasSubstr("no identity given opens it"));
  const Outcome keyless = Worker({"restore", "--to", restored.string(), "octo/alpha"});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_THAT(keyless.out, HasSubstr("encrypted"));
  EXPECT_THAT(keyless.out, HasSubstr("BACKUP_DECRYPT_IDENTITY"));
  EXPECT_FALSE(fs::exists(restored / "octo" / "alpha.git"));

  // Keys rotated away: the current archives open only with identities no
  // longer configured.
  const Outcome rotated = Worker({"verify", "--only", "octo/alpha"},
                                 {"BACKUP_ENCRYPT_RECIPIENTS=" + Foreign().recipient});
  EXPECT_EQ(rotated.status, 1);
  EXPECT_THAT(rotated.out, HasSubstr("encrypted only to recipients no longer configured"));

  // An identity file others may read is refused before anything is read.
  fs::permissions(One().file, fs::perms::group_read, fs::perm_options::add);
  const Outcome open = Worker({"verify"}, {"BACKUP_DECRYPT_IDENTITY=" + One().file});
  EXPECT_NE(open.status, 0);
  EXPECT_THAT(open.err, HasSubstr("chmod 600"));

  {
    std::fstream archive(dir_ / "archives" / "octo__alpha.bundle.age",
                         std::ios::in | std::ios::out | std::ios::binary);
    archive.seekp(-100, std::ios::end);
    archive.put('!');
  }
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_THAT(verified.out, HasSubstr("octo__alpha.bundle.age  content has SHA-256"))
      << verified.out;
}

// Turning encryption on encrypts every archive in the next run and removes
// the plaintext ones; metadata archives are encrypted too.
TEST_F(EncryptionTest, TurningItOnEncryptsEveryArchiveOnce) {
  const std::vector<std::string> plain = {"BACKUP_ENCRYPT_RECIPIENTS=", "BACKUP_METADATA=issues"};
  ASSERT_EQ(Worker({"run"}, plain).status, 0);
  ASSERT_TRUE(fs::exists(dir_ / "archives" / "octo__alpha.bundle"));
  const Outcome on = Worker({"run"}, {"BACKUP_METADATA=issues"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_THAT(
      on.err,
      HasSubstr(
          R"("msg":"Superseded archive removed","service":"stowline-worker","key":"octo__alpha.bundle")"));
  for (const auto& entry : fs::directory_iterator(dir_ / "archives")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.starts_with(".")) continue;
    EXPECT_FALSE(PlainArchive(entry.path())) << name;
  }
  EXPECT_TRUE(fs::exists(dir_ / "archives" / "octo__alpha.metadata.tgz.age"));
  const Outcome verified = Worker({"verify"}, {"BACKUP_DECRYPT_IDENTITY=" + One().file});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("octo__alpha.metadata.tgz.age"));
}

}  // namespace
}  // namespace stw::e2e

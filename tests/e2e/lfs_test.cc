// Git LFS by the built program: with BACKUP_LFS, the objects a repository's
// history references are fetched with git lfs and each is stored once,
// whichever repositories share it; restore puts them back into the
// repository so that a clone of it checks them out offline; verify checks
// each; pruning keeps what another repository still needs; the token never
// reaches an argument, a file or the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "tests/e2e/age_key.h"
#include "tests/e2e/every_sink.h"
#include "tests/e2e/local_backup.h"
#include "tests/support/git_fixture.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "tok-lfs-e2e-0123456789";

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Where a restored repository's LFS store holds the object of content.
fs::path RestoredObject(const fs::path& repository, const std::string& content) {
  const std::string oid = crypto::Sha256Hex(content);
  return repository / "lfs/objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid;
}

class GitLFSTest : public LocalBackupTest {
 protected:
  void SetUp() override {
    LocalBackupTest::SetUp();
    hub_.AddToken(std::string(kToken), "octo");
    const std::string attributes = "*.bin filter=lfs diff=lfs merge=lfs -text\n";
    fakehub::RepoMeta models;
    models.owner = "octo";
    models.name = "models";
    models.is_private = true;
    stw::testing::ServeRepo(hub_, (dir_ / "work" / "models").string(), models,
                            {{".gitattributes", attributes},
                             {"shared.bin", hub_.AddLFSObject("octo", "models", shared_)},
                             {"model.bin", hub_.AddLFSObject("octo", "models", model_)}});
    fakehub::RepoMeta textures;
    textures.owner = "octo";
    textures.name = "textures";
    stw::testing::ServeRepo(hub_, (dir_ / "work" / "textures").string(), textures,
                            {{".gitattributes", attributes},
                             {"shared.bin", hub_.AddLFSObject("octo", "textures", shared_)},
                             {"wood.bin", hub_.AddLFSObject("octo", "textures", wood_)}});
    settings_ = {"BACKUP_LFS=true", "GITHUB_TOKEN_PERSONAL=" + std::string(kToken)};
  }

  fs::path Object(const std::string& content) const {
    return dir_ / "archives" / ("lfs." + crypto::Sha256Hex(content));
  }

  static std::string LogLine(const std::string& log, const std::string& message) {
    const size_t at = log.find("\"msg\":\"" + message + "\"");
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
  }

  size_t StoredObjects() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "archives")) {
      const std::string name = entry.path().filename().string();
      n += name.starts_with("lfs.") && !name.ends_with(".sha256");
    }
    return n;
  }

  const std::string shared_ = "shared weights " + std::string(2000, 's') + "\n";
  const std::string model_ = "model weights " + std::string(3000, 'm') + "\n";
  const std::string wood_ = "wood texture " + std::string(1500, 'w') + "\n";
};

// Two repositories sharing an object store it once; the unchanged run
// fetches nothing; a restored repository's clone checks every file out
// byte for byte with no server; verify finds a damaged object.
TEST_F(GitLFSTest, ObjectsAreStoredOnceRestoredIntoTheRepositoryAndVerified) {
  const Outcome first = Worker({"run"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(LogLine(first.err, "Git LFS finished"), HasSubstr(R"("backed_up":2)")) << first.err;
  EXPECT_EQ(StoredObjects(), 3u);
  EXPECT_EQ(Read(Object(shared_)), shared_);
  EXPECT_EQ(Read(Object(model_)), model_);
  const int downloads = hub_.LFSDownloads();

  const Outcome again = Worker({"run"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(hub_.LFSDownloads(), downloads);
  EXPECT_THAT(LogLine(again.err, "Git LFS finished"), HasSubstr(R"("backed_up":0,"unchanged":)"));

  const fs::path restored = dir_ / "restored";
  const Outcome restore = Worker({"restore", "--to", restored.string()});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  const std::string checkout = (dir_ / "checkout").string();
  // git lfs as "git lfs install" sets it up; the restored repository is the
  // only remote, and it serves the objects itself.
  stw::testing::MustGit(
      "", {"-c", "filter.lfs.process=git-lfs filter-process", "-c", "filter.lfs.required=true",
           "clone", "--quiet", "file://" + (restored / "octo/models.git").string(), checkout});
  EXPECT_EQ(Read(fs::path(checkout) / "model.bin"), model_);
  EXPECT_EQ(Read(fs::path(checkout) / "shared.bin"), shared_);

  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("2 Git LFS objects checked")) << verified.out;
  std::ofstream(Object(model_), std::ios::binary | std::ios::trunc) << "not the model";
  const Outcome damaged = Worker({"verify"});
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_THAT(damaged.out, HasSubstr("LFS object " + crypto::Sha256Hex(model_))) << damaged.out;
}

// An object the server lost is a warning with its count; a server that
// fails is a failed repository and a failed run.
TEST_F(GitLFSTest, ALostObjectIsAWarningAndAFailingServerFailsTheRun) {
  hub_.RemoveLFSObject("octo", "textures", crypto::Sha256Hex(wood_));
  const Outcome lost = Worker({"run"});
  ASSERT_EQ(lost.status, 0) << lost.err;
  EXPECT_THAT(
      LogLine(lost.err, "Git LFS objects missing on the server: their pointers have no content"),
      HasSubstr(R"("repository":"octo/textures#lfs","count":1)"))
      << lost.err;
  EXPECT_THAT(LogLine(lost.err, "Git LFS finished"), HasSubstr(R"("objects_missing_on_server":1)"));

  PushChange("textures", "more", "2026-04-01T00:00:00Z");
  hub_.AddFault("/octo/textures.git/info/lfs", {.status = 503});
  const Outcome failed = Worker({"run"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("LFS batch API answered 503")) << failed.err;
}

// An object the server lost is asked about again in every run, with the
// warning, until the server has it again; then it is stored and restored.
// The batch API is asked with each pointer's size, which the server checks.
TEST_F(GitLFSTest, ALostObjectIsAskedAboutAgainUntilTheServerHasItAgain) {
  const std::string missing_line =
      "Git LFS objects missing on the server: their pointers have no content";
  hub_.RemoveLFSObject("octo", "textures", crypto::Sha256Hex(wood_));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Outcome lost = Worker({"run"});
    ASSERT_EQ(lost.status, 0) << lost.err;
    EXPECT_THAT(LogLine(lost.err, missing_line),
                HasSubstr(R"("repository":"octo/textures#lfs","count":1)"))
        << lost.err;
    EXPECT_FALSE(fs::exists(Object(wood_)));
  }
  static_cast<void>(hub_.AddLFSObject("octo", "textures", wood_));
  const Outcome found = Worker({"run"});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(LogLine(found.err, missing_line), "") << found.err;
  EXPECT_EQ(Read(Object(wood_)), wood_);
  const Outcome quiet = Worker({"run"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(LogLine(quiet.err, "Git LFS finished"), HasSubstr(R"("backed_up":0,"unchanged":)"));

  const fs::path restored = dir_ / "restored";
  const Outcome restore = Worker({"restore", "--to", restored.string(), "octo/textures"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(Read(RestoredObject(restored / "octo/textures.git", wood_)), wood_);
}

// Encrypted, every object leaves the machine as an age file the real age
// opens, stored once still, and turning encryption on removes the plaintext
// objects; restore decrypts them into the repository.
TEST_F(GitLFSTest, EncryptedObjectsOpenWithTheRealAgeAndRestore) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  ASSERT_TRUE(fs::exists(Object(model_)));
  const AgeKey age = MakeAgeKey(dir_ / "key.txt");
  const std::string& key = age.file;
  const Outcome run = Worker({"run"}, {"BACKUP_ENCRYPT_RECIPIENTS=" + age.recipient});
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path sealed = Object(model_).string() + ".age";
  ASSERT_TRUE(fs::exists(sealed));
  EXPECT_FALSE(fs::exists(Object(model_)));
  const fs::path opened = dir_ / "opened";
  ASSERT_EQ(
      std::system(("age -d -i " + key + " -o " + opened.string() + " " + sealed.string()).c_str()),
      0);
  EXPECT_EQ(Read(opened), model_);
  EXPECT_EQ(StoredObjects(), 3u);

  const fs::path restored = dir_ / "restored";
  const Outcome restore = Worker({"restore", "--to", restored.string(), "octo/models"},
                                 {"BACKUP_DECRYPT_IDENTITY=" + key});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  const std::string oid = crypto::Sha256Hex(model_);
  EXPECT_EQ(
      Read(restored / "octo/models.git/lfs/objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid),
      model_);
}

// Pruning a repository keeps the objects another still references.
TEST_F(GitLFSTest, PruningKeepsWhatAnotherRepositoryNeeds) {
  ASSERT_EQ(Worker({"run"}).status, 0);
  hub_.RemoveRepo("octo", "models");
  const std::vector<std::string> prune = {"BACKUP_PRUNE_DELETED=true", "BACKUP_PRUNE_AFTER=1ns"};
  ASSERT_EQ(Worker({"run"}, prune).status, 0);
  const Outcome pruned = Worker({"run"}, prune);
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(pruned.err, HasSubstr("Git LFS objects pruned")) << pruned.err;
  EXPECT_FALSE(fs::exists(Object(model_)));
  EXPECT_EQ(Read(Object(shared_)), shared_);
  EXPECT_EQ(Read(Object(wood_)), wood_);
  EXPECT_FALSE(fs::exists(dir_ / "archives" / "octo__models.lfs.json"));
}

// The token reaches git and git lfs only through the environment: no
// argument of any process, no file the run leaves, no log line holds it.
TEST_F(GitLFSTest, TheTokenIsInNoArgumentFileOrLog) {
  process::Options probe;
  probe.path = "strace";
  probe.args = {"-f", "-o", "/dev/null", "true"};
  probe.env = process::InheritedEnvironment();
  if (process::Run(Background(), probe).exit_code != 0)
    GTEST_SKIP() << "strace cannot trace processes on this machine";
  const fs::path trace = dir_ / "trace";
  // LeakSanitizer, in a sanitized build, cannot run under a tracer.
  const Outcome run = WorkerUnder({"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-s",
                                   "65536", "-e", "trace=execve", "-o", trace.string()},
                                  {"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(Read(trace), HasSubstr("\"lfs\", \"fetch\""));  // git lfs ran under the trace
  EXPECT_THAT(Read(trace), Not(HasSubstr(kToken)));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr(kToken)));
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(dir_.str()))) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || path == trace ||
        path.string().starts_with((dir_ / "hub").string()))
      continue;
    EXPECT_THAT(Read(path), Not(HasSubstr(kToken))) << path;
  }
}

class GitLFSInEverySinkTest : public GitLFSTest, public ::testing::WithParamInterface<SinkKind> {
 protected:
  void SetUp() override {
    GitLFSTest::SetUp();
    settings_.insert(settings_.end(), sink_.Settings().begin(), sink_.Settings().end());
  }
  SinkUnderTest sink_{GetParam(), dir_};
};

// Every sink stores each shared object once, verifies it and restores it
// into the repository.
TEST_P(GitLFSInEverySinkTest, ObjectsAreStoredVerifiedAndRestored) {
  const Outcome run = Worker({"run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Read(sink_.Fetch("lfs." + crypto::Sha256Hex(shared_))), shared_);
  const Outcome verified = Worker({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("2 Git LFS objects checked")) << verified.out;
  const fs::path restored = dir_ / "restored";
  const Outcome restore = Worker({"restore", "--to", restored.string(), "octo/textures"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(Read(RestoredObject(restored / "octo/textures.git", wood_)), wood_);
}

INSTANTIATE_TEST_SUITE_P(Sinks, GitLFSInEverySinkTest,
                         ::testing::Values(SinkKind::kLocal, SinkKind::kGit, SinkKind::kS3),
                         SinkName);

}  // namespace
}  // namespace stw::e2e

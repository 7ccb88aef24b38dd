/*
 * Exercises the directory sink against real temporary directories, checking the names and bytes
 * left on disk as well as the returned statuses. The sink first goes through the shared
 * conformance suite, then through cases on sidecars, previous generations, upkeep and error texts.
 * Small helpers feed a string to the sink with its true size and digest and build the sidecar line
 * expected for it. Several tests change files behind the sink's back between calls, so later steps
 * depend on the state left by earlier ones, and no directory is shared between tests.
 */
#include "services/stowline-worker/sink/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "services/stowline-worker/sink/conformance.h"
#include "tests/support/temp_dir.h"

namespace stw::sink {
namespace {

namespace fs = std::filesystem;
using stw::testing::ReadFile;
using stw::testing::TempDir;

// The name "local" ends up in the names of the generated tests through the last argument, so it
// may hold only characters that gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Local, SinkConformance,
                         ::testing::Values(SinkUnderTest{
                             "local",
                             [](const std::string& scratch) -> std::shared_ptr<Sink> {
                               return std::move(*Local::NewLocal(scratch));
                             }}),
                         [](const auto& param_info) { return param_info.param.name; });

// Announces the true size and digest, so a failure seen through this helper does not come from a
// wrong announcement. Tests of wrong announcements call sink.Put themselves.
Status Put(Local& sink, const std::string& key, const std::string& content) {
  MemoryStream in(content);
  return sink.Put(Background(), key, in, static_cast<int64_t>(content.size()),
                  crypto::Sha256Hex(content));
}

// Directory iteration has no fixed order, hence the sort. Dot files are listed too, so an exact or
// empty list also proves that no ".~stw-" file stayed behind.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Spells out the sidecar format instead of calling ChecksumLine, so that a change to that function
// makes these tests fail.
std::string Line(const std::string& content, const std::string& name) {
  return crypto::Sha256Hex(content) + "  " + name + "\n";
}

TEST(LocalSinkTest, SidecarsVerifyWithTheCommonChecksumTool) {
  TempDir dir;
  auto sink = std::move(*Local::NewLocal(dir.str()));
  ASSERT_TRUE(Put(*sink, "octo__repo.bundle", "first").has_value());
  ASSERT_TRUE(Put(*sink, "octo__repo.bundle", "second").has_value());
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{
                                   "octo__repo.bundle", "octo__repo.bundle.prev",
                                   "octo__repo.bundle.prev.sha256", "octo__repo.bundle.sha256"}));
  // The sidecars hold bare file names, so the tool has to run inside the sink's directory. With
  // --strict a malformed line also makes the exit code non-zero.
  process::Options check;
  check.path = "sha256sum";
  check.args = {"-c", "--strict", "octo__repo.bundle.sha256", "octo__repo.bundle.prev.sha256"};
  check.env = {"PATH=/usr/bin:/bin"};
  check.dir = dir.str();
  std::string out;
  check.on_stdout = [&out](std::string_view s) { out += s; };
  EXPECT_EQ(process::Run(Background(), check).exit_code, 0) << out;
  // The second line shows that the previous generation's sidecar names the ".prev" file. An old
  // sidecar merely renamed would still name the current archive and check the wrong file.
  EXPECT_EQ(out, "octo__repo.bundle: OK\nocto__repo.bundle.prev: OK\n");

  // The archive must be readable and writable by its owner alone, with no bits for group or
  // others.
  struct stat st {};
  stat((dir / "octo__repo.bundle").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LocalSinkTest, GenerationsFollowContentChanges) {
  TempDir dir;
  auto sink = std::move(*Local::NewLocal(dir.str()));
  const std::string key = "a__b.bundle";
  // The first put has nothing to preserve, so it leaves only the archive and its sidecar.
  ASSERT_TRUE(Put(*sink, key, "one").has_value());
  EXPECT_FALSE(fs::exists(dir / "a__b.bundle.prev"));
  EXPECT_EQ(ReadFile(dir / "a__b.bundle.sha256"), Line("one", key));

  // Same content, sidecar in upper case: no generation.
  std::string upper = Line("one", key);
  // Raises only the 64 hex digits and leaves the file name alone. The put must see the same digest
  // despite the case, and it writes the sidecar back in lower case.
  std::transform(upper.begin(), upper.begin() + 64, upper.begin(), ::toupper);
  dir.Write("a__b.bundle.sha256", upper);
  ASSERT_TRUE(Put(*sink, key, "one").has_value());
  EXPECT_FALSE(fs::exists(dir / "a__b.bundle.prev"));
  EXPECT_EQ(ReadFile(dir / "a__b.bundle.sha256"), Line("one", key));

  // From here each change pushes the current content into ".prev": "one" goes there first and is
  // dropped when "two" follows it, as only one generation is kept.
  ASSERT_TRUE(Put(*sink, key, "two").has_value());
  EXPECT_EQ(ReadFile(dir / "a__b.bundle.prev"), "one");
  EXPECT_EQ(ReadFile(dir / "a__b.bundle.prev.sha256"), Line("one", "a__b.bundle.prev"));
  ASSERT_TRUE(Put(*sink, key, "three").has_value());
  EXPECT_EQ(ReadFile(dir / "a__b.bundle.prev"), "two");
  EXPECT_EQ(ReadFile(dir / "a__b.bundle"), "three");
  EXPECT_EQ(ReadFile(dir / "a__b.bundle.sha256"), Line("three", key));

  // A damaged current file is replaced and never becomes the generation.
  dir.Write("a__b.bundle", "thrXe");
  // "thrXe" is as long as "three", so the size gives nothing away and only the digest in the
  // sidecar exposes the damage. The good generation "two" must survive.
  ASSERT_TRUE(Put(*sink, key, "four").has_value());
  EXPECT_EQ(ReadFile(dir / "a__b.bundle.prev"), "two");
  EXPECT_EQ(ReadFile(dir / "a__b.bundle"), "four");

  // Without a sidecar the current file still becomes the generation, and no
  // sidecar describes it.
  fs::remove(dir / "a__b.bundle.sha256");
  // With no recorded digest the content "four" cannot be checked, yet losing it would be worse
  // than keeping it. The old ".prev.sha256" described "two" and has to go, or it would contradict
  // the new file.
  ASSERT_TRUE(Put(*sink, key, "five").has_value());
  EXPECT_EQ(ReadFile(dir / "a__b.bundle.prev"), "four");
  EXPECT_FALSE(fs::exists(dir / "a__b.bundle.prev.sha256"));
}

TEST(LocalSinkTest, ALostSidecarNeverCostsThePreviousGeneration) {
  const std::string key = "a__b.bundle";
  // Four ways to lose a sidecar: the empty string stands for a removed file, then come a digest
  // cut to 4 digits, one of 63 digits, and 64 characters that are not hex.
  const std::string lost[] = {"", "0123", std::string(63, 'a') + "  a__b.bundle\n",
                              std::string(64, 'x') + "  a__b.bundle\n"};
  for (const std::string& sidecar : lost) {
    SCOPED_TRACE(sidecar);
    TempDir dir;
    auto sink = std::move(*Local::NewLocal(dir.str()));
    ASSERT_TRUE(Put(*sink, key, "gen1").has_value());
    ASSERT_TRUE(Put(*sink, key, "gen2").has_value());
    if (sidecar.empty()) {
      fs::remove(dir / "a__b.bundle.sha256");
    } else {
      dir.Write("a__b.bundle.sha256", sidecar);
    }
    // The same content again rewrites only the sidecar.
    ASSERT_TRUE(Put(*sink, key, "gen2").has_value());
    // Were an unusable sidecar taken for a content change, "gen2" would be made the previous
    // generation of itself and "gen1" would be gone.
    EXPECT_EQ(ReadFile(dir / "a__b.bundle"), "gen2");
    EXPECT_EQ(ReadFile(dir / "a__b.bundle.sha256"), Line("gen2", key));
    EXPECT_EQ(ReadFile(dir / "a__b.bundle.prev"), "gen1");
    EXPECT_EQ(ReadFile(dir / "a__b.bundle.prev.sha256"), Line("gen1", "a__b.bundle.prev"));
    EXPECT_EQ(Names(dir.path()).size(), 4u);
  }
}

TEST(LocalSinkTest, UpkeepRemovesOldTemporaryFilesAndRestoresProvableSidecars) {
  TempDir dir;
  auto sink = std::move(*Local::NewLocal(dir.str()));
  // One hour past the 24 hour limit used below. The other temporary file has a fresh time, as one
  // still being written would, and must stay.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  dir.Write(".~stw-old", "partial");
  fs::last_write_time(dir / ".~stw-old", old);
  dir.Write(".~stw-new", "being written");
  constexpr auto kAge = std::chrono::hours(24);
  auto upkept = sink->Upkeep(Background(), kAge);
  ASSERT_TRUE(upkept.removed.has_value()) << upkept.removed.error().Message();
  EXPECT_EQ(*upkept.removed, 1);
  EXPECT_FALSE(fs::exists(dir / ".~stw-old"));
  EXPECT_TRUE(fs::exists(dir / ".~stw-new"));

  // A put stopped right after making the previous generation: it shares the
  // current file, which its sidecar proves.
  ASSERT_TRUE(Put(*sink, "a__linked.bundle", "current").has_value());
  // Both names now refer to one inode, and the ".prev.sha256" is still missing.
  fs::create_hard_link(dir / "a__linked.bundle", dir / "a__linked.bundle.prev");
  // The same size, other content: not provable, left without a sidecar.
  ASSERT_TRUE(Put(*sink, "a__other.bundle", "aaaa").has_value());
  // Four bytes like "aaaa", so the size comparison lets it through and only hashing the content
  // can reject it.
  dir.Write("a__other.bundle.prev", "bbbb");
  // A copy of the current content (file systems without hard links).
  ASSERT_TRUE(Put(*sink, "a__copy.bundle", "same").has_value());
  dir.Write("a__copy.bundle.prev", "same");
  upkept = sink->Upkeep(Background(), kAge);
  ASSERT_TRUE(upkept.restored.has_value()) << upkept.restored.error().Message();
  // The linked and the copied generation are restored, which makes 2. Nothing is removed this
  // time, because ".~stw-new" is still young.
  EXPECT_EQ(*upkept.restored, 2);
  EXPECT_EQ(*upkept.removed, 0);
  EXPECT_EQ(ReadFile(dir / "a__linked.bundle.prev.sha256"),
            Line("current", "a__linked.bundle.prev"));
  EXPECT_EQ(ReadFile(dir / "a__copy.bundle.prev.sha256"), Line("same", "a__copy.bundle.prev"));
  EXPECT_FALSE(fs::exists(dir / "a__other.bundle.prev.sha256"));
  // A repeated run finds both sidecars in place and still cannot prove the third generation, so it
  // writes nothing.
  EXPECT_EQ(*sink->Upkeep(Background(), kAge).restored, 0);
}

TEST(LocalSinkTest, ShortReadLeavesNoTemporaryFile) {
  TempDir dir;
  auto sink = std::move(*Local::NewLocal(dir.str()));
  MemoryStream in("abc");
  // The stream ends after 3 bytes although 4 are announced. The put must fail and clean up its
  // partial file, leaving the directory empty.
  auto put = sink->Put(Background(), "a__b.bundle", in, 4, crypto::Sha256Hex("abcd"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().Message(), "local sink: put a__b.bundle: read 3 bytes, expected 4");
  EXPECT_TRUE(Names(dir.path()).empty());

  MemoryStream upper("abc");
  std::string digest = crypto::Sha256Hex("abc");
  const std::string expected = digest;
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  // Size and content are right here, but the digest is given in upper case. Put compares it
  // exactly as given, so callers must pass lower case, unlike a sidecar read from disk.
  auto mismatch = sink->Put(Background(), "a__b.bundle", upper, 3, digest);
  EXPECT_EQ(mismatch.error().Message(),
            "local sink: put a__b.bundle: checksum mismatch: content has sha256 " + expected +
                ", expected " + digest);
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(LocalSinkTest, StatReadsOnlyValidSidecars) {
  TempDir dir;
  auto sink = std::move(*Local::NewLocal(dir.str()));
  dir.Write("k.bundle", "data");
  struct Case {
    std::string sidecar, want;
  };
  const std::string good = crypto::Sha256Hex("data");
  // Accepted are a normal line, a bare digest without newline, and leading blanks with a tab as
  // separator. Rejected are 63 digits, 64 characters with a non-hex letter, and a digest on the
  // second line, since only the first line counts.
  const Case cases[] = {
      {good + "  k.bundle\n", good},
      {good, good},
      {"  " + good + "\tk.bundle", good},
      {good.substr(1) + "  k.bundle\n", ""},
      {std::string(64, 'g') + "  k.bundle\n", ""},
      {"\n" + good, ""},
  };
  for (const auto& c : cases) {
    dir.Write("k.bundle.sha256", c.sidecar);
    EXPECT_EQ(sink->Stat(Background(), "k.bundle")->SHA256, c.want) << c.sidecar;
  }
  // A missing sidecar is no error: Stat still returns the object, with an empty digest.
  fs::remove(dir / "k.bundle.sha256");
  EXPECT_EQ(sink->Stat(Background(), "k.bundle")->SHA256, "");
  fs::create_directory(dir / "d.bundle");
  EXPECT_EQ(sink->Stat(Background(), "d.bundle").error().Message(),
            "local sink: d.bundle is not a regular file");
  EXPECT_EQ(*sink->File("k.bundle"), (dir / "k.bundle").string());
}

TEST(LocalSinkTest, DeleteRemovesBothGenerations) {
  TempDir dir;
  auto sink = std::move(*Local::NewLocal(dir.str()));
  // A previous generation without a current archive, so Delete must succeed even though the key
  // itself does not exist.
  dir.Write("k.bundle.prev", "old");
  ASSERT_TRUE(sink->Delete(Background(), "k.bundle").has_value());
  EXPECT_TRUE(Names(dir.path()).empty());
  ASSERT_TRUE(Put(*sink, "k.bundle", "1").has_value());
  ASSERT_TRUE(Put(*sink, "k.bundle", "2").has_value());
  ASSERT_TRUE(sink->Delete(Background(), "k.bundle").has_value());
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(LocalSinkTest, KeysAndDirectoryAreChecked) {
  EXPECT_TRUE(ValidKey("a__b.bundle").has_value());
  EXPECT_EQ(ValidKey("").error().Message(), R"(sink: invalid key "")");
  // The limit lies between 255 and 256 bytes; the next check accepts 255.
  EXPECT_EQ(ValidKey(std::string(256, 'a')).error().Message(),
            "sink: invalid key \"" + std::string(256, 'a') + "\"");
  EXPECT_TRUE(ValidKey(std::string(255, 'a')).has_value());
  EXPECT_EQ(ValidKey("a/b").error().Message(), R"(sink: invalid key "a/b": character '/')");
  // The message must quote the whole two-byte character, not its first byte alone, which would be
  // invalid UTF-8.
  EXPECT_EQ(ValidKey("caf\u00e9").error().Message(),
            "sink: invalid key \"caf\u00e9\": character '\u00e9'");

  TempDir dir;
  dir.Write("file", "x");
  EXPECT_EQ(Local::NewLocal("").error().Message(), "local sink: BACKUP_LOCAL_DIR is empty");
  EXPECT_EQ(Local::NewLocal((dir / "file").string()).error().Message(),
            "local sink: " + (dir / "file").string() + " is not a directory");
  EXPECT_TRUE(Local::NewLocal((dir / "missing").string())
                  .error()
                  .Message()
                  .starts_with("local sink: backup directory: "));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace stw::sink

// restore on the in-memory sink: which archives a generation is read from,
// in which order its increments apply, and that nothing stands under the
// target when one of them cannot be used.
#include "services/stowline-worker/readback/restorer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/readback/stored_fixture_test.h"

namespace stw::readback::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct RestoreCase {
  std::string name;
  // Stores o/r's archives; its row.
  std::function<state::Repo(StoredFixture&)> record;
  std::string generation;  // --generation, by the start of its time
  std::string result;      // of o/r's line
  std::string key;         // the archive its line names
  std::string detail;      // in its line
  int commit = 0;          // main's once restored; 0: nothing restored
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

state::Repo Whole(StoredFixture& f) {
  return StoredFixture::Row("o/r", f.Put("o__r.bundle", StoredFixture::history().full[3]));
}

state::Repo Chain(StoredFixture& f) { return f.ChainRow("o/r"); }

state::Repo WithKept(StoredFixture& f) {
  state::Repo row = f.ChainRow("o/r");
  row.Generations = {f.Kept("o/r", 1, 1), f.Kept("o/r", 2, 2)};
  return row;
}

state::Repo WithoutIncrement(StoredFixture& f) {
  state::Repo row = f.ChainRow("o/r");
  f.sink_.objects.erase(row.Chain.Links[1].Key);
  return row;
}

state::Repo WithDamagedIncrement(StoredFixture& f) {
  state::Repo row = f.ChainRow("o/r");
  f.sink_.damaged.insert(row.Chain.Links[2].Key);
  return row;
}

const std::string kIncrement1 = state::IncrementKey("o__r.bundle", 1);
const std::string kIncrement2 = state::IncrementKey("o__r.bundle", 2);

class RestoreTest : public StoredFixture, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTest, RestoresWhatItsGenerationReadsOrNothing) {
  const RestoreCase& c = GetParam();
  Save(c.record(*this));
  const fs::path to = dir_ / "restored";
  Restorer restorer(out_, *store_, sink_, {}, Maker(),
                    {.to = to.string(), .at = c.generation, .concurrency = 2});
  const Status restored = restorer.Run(Background(), {});

  const std::string line = LineOf("o/r", c.key);
  EXPECT_THAT(line, StartsWith(c.result + " ")) << out_.str();
  EXPECT_THAT(line, HasSubstr(c.detail));
  const fs::path repository = to / "o" / "r.git";
  if (c.commit == 0) {
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(cli::ExitCode(restored.error()), 1);
    // Neither the repository nor a staging copy of it is left.
    EXPECT_TRUE(!fs::exists(to / "o") || fs::is_empty(to / "o"));
    return;
  }
  ASSERT_TRUE(restored.has_value()) << restored.error().Message() << "\n" << out_.str();
  EXPECT_EQ(stw::testing::MustGit(repository.string(), {"rev-parse", "refs/heads/main"}),
            history().commits[c.commit] + "\n");
  EXPECT_EQ(stw::testing::MustGit(repository.string(), {"symbolic-ref", "HEAD"}),
            "refs/heads/main\n");
  EXPECT_EQ(stw::testing::MustGit(repository.string(), {"remote"}), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreTest,
    ::testing::Values(RestoreCase{"WholeArchive", Whole, "", "restored", "o__r.bundle", "r.git", 3},
                      RestoreCase{"ChainOfIncrements", Chain, "", "restored", kIncrement2, "r.git",
                                  3},
                      RestoreCase{"KeptGenerationByItsTime", WithKept, "2026-03-02", "restored",
                                  "o__r.bundle.gen-2", "r.git", 2},
                      RestoreCase{"GenerationNotKept", WithKept, "2026-04", "missing", kIncrement2,
                                  "no kept generation"},
                      RestoreCase{"IncrementMissing", WithoutIncrement, "", "missing", kIncrement2,
                                  kIncrement1 + ": "},
                      RestoreCase{"IncrementDamaged", WithDamagedIncrement, "", "damaged",
                                  kIncrement2, kIncrement2 + ": "}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace stw::readback::testing

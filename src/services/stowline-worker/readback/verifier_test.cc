// verify on the in-memory sink: each archive and generation is found good,
// missing, damaged (its bytes differ from the recorded SHA-256) or corrupt
// (they match, but it does not restore), and the report says what to do.
#include "services/stowline-worker/readback/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/readback/stored_fixture_test.h"

namespace stw::readback::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One expected table line. The key finds it, the result must be its first word, and the detail may
// stand anywhere in it; an empty detail matches any line.
struct Line {
  std::string key, result, detail;
};

// One stored situation and the report it must give. Lines has to name every generation the row
// records, as its size is compared with the summary's count.
struct VerifyCase {
  std::string name;
  // Stores o/r's archives; its row.
  std::function<state::Repo(StoredFixture&)> record;
  std::vector<Line> lines;  // of o/r
  std::string advice;       // after the summary; empty: the check passes
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

state::Repo Whole(StoredFixture& f) {
  return StoredFixture::Row("o/r", f.Put("o__r.bundle", StoredFixture::history().full[3]));
}

// The row is made before the sink is emptied, so the state still records an archive that is gone.
state::Repo Missing(StoredFixture& f) {
  state::Repo row = Whole(f);
  f.sink_.objects.clear();
  return row;
}

// The row keeps the digest of the intact bytes, so the fault shows when the archive is read,
// before any restore.
state::Repo Damaged(StoredFixture& f) {
  state::Repo row = Whole(f);
  f.sink_.damaged.insert(row.ArchiveKey);
  return row;
}

// The digest is taken from these very bytes and matches; only the restore can find the fault.
state::Repo NoBundle(StoredFixture& f) {
  return StoredFixture::Row("o/r", f.Put("o__r.bundle", "stored as recorded, but no bundle"));
}

state::Repo Chain(StoredFixture& f) { return f.ChainRow("o/r"); }

// Breaks a link in the middle of the chain. The table line carries the key of the last increment,
// while its detail has to name the broken one.
state::Repo DamagedIncrement(StoredFixture& f) {
  state::Repo row = f.ChainRow("o/r");
  f.sink_.damaged.insert(row.Chain.Links[1].Key);
  return row;
}

// The current archive stays intact, so one repository gives a good and a failed line, and the
// advice must not ask for a new backup.
state::Repo KeptGenerationMissing(StoredFixture& f) {
  state::Repo row = Whole(f);
  row.Generations = {f.Kept("o/r", 1, 1)};
  f.sink_.objects.erase(row.Generations[0].Links[0].Key);
  return row;
}

const std::string kIncrement1 = state::IncrementKey("o__r.bundle", 1);
const std::string kIncrement2 = state::IncrementKey("o__r.bundle", 2);
const std::string kAgain =
    "To back these repositories up again:\n  stowline-worker run --only o/r --force\n";

class VerifyTest : public StoredFixture, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyTest, FindsEachGenerationAsItIsStored) {
  const VerifyCase& c = GetParam();
  Save(c.record(*this));
  // Without hash_only, kinds or keys, each archive goes the full way: read, compared and restored.
  Verifier verifier(out_, *store_, sink_, {}, Maker(), false, {}, {});
  const Status verified = verifier.Run(Background(), {});

  for (const Line& want : c.lines) {
    const std::string line = LineOf("o/r", want.key);
    EXPECT_THAT(line, StartsWith(want.result + " ")) << out_.str();
    EXPECT_THAT(line, HasSubstr(want.detail)) << want.key;
  }
  // Catches a generation that was checked but not expected, which the loop above would not notice.
  EXPECT_THAT(out_.str(), HasSubstr(fmt::format("Checked {} ", c.lines.size())));
  if (c.advice.empty()) {
    EXPECT_TRUE(verified.has_value()) << verified.error().Message() << "\n" << out_.str();
    // Each advice text holds the word "again", so its absence shows that none was printed.
    EXPECT_THAT(out_.str(), Not(HasSubstr("again")));
    return;
  }
  ASSERT_FALSE(verified.has_value());
  // Status 1 tells a failed check from an error that stopped the run, such as a usage error.
  EXPECT_EQ(cli::ExitCode(verified.error()), 1);
  EXPECT_THAT(out_.str(), HasSubstr(c.advice));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyTest,
    ::testing::Values(
        VerifyCase{"Good", Whole, {{"o__r.bundle", "ok", "current"}}, ""},
        VerifyCase{"GoodChain",
                   Chain,
                   {{kIncrement2, "ok", "current: full archive and 2 increments"}},
                   ""},
        VerifyCase{"Missing", Missing, {{"o__r.bundle", "missing", ""}}, kAgain},
        VerifyCase{"Damaged", Damaged, {{"o__r.bundle", "damaged", "SHA-256"}}, kAgain},
        VerifyCase{"DamagedIncrement",
                   DamagedIncrement,
                   {{kIncrement2, "damaged", kIncrement1 + ": "}},
                   kAgain},
        VerifyCase{"DoesNotRestore",
                   NoBundle,
                   {{"o__r.bundle", "corrupt", "restoring it failed"}},
                   kAgain},
        VerifyCase{"KeptGenerationMissing",
                   KeptGenerationMissing,
                   {{"o__r.bundle", "ok", "current"},
                    {"o__r.bundle.gen-1", "missing", "(kept generation 2026-03-01"}},
                   "A kept generation cannot be made again; the others still restore (restore "
                   "--list): o__r.bundle.gen-1\n"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace stw::readback::testing

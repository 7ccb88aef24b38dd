#include "services/stowline-worker/reporting/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/rfc3339.h"

namespace stw::reporting {
namespace {

using ::testing::HasSubstr;

using namespace std::chrono_literals;

TimePoint At(const char* t) { return *text::ParseRFC3339(t); }

TEST(RecordsTest, CleanTextKeepsTextsSendable) {
  const std::string cleaned = CleanText(std::string(10000, 'a'));
  EXPECT_EQ(cleaned.size(), 8192u);
  EXPECT_TRUE(cleaned.ends_with("\u2026"));
  EXPECT_EQ(CleanText(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(CleanText("a\xff"
                      "b"),
            "a\uFFFDb");
  // A character across the cut is not split.
  const std::string split = CleanText(std::string(8188, 'a') + "\xc3\xa9" + std::string(10, 'b'));
  EXPECT_EQ(split, std::string(8188, 'a') + "\u2026");
}

TEST(RecordsTest, CompletionsFromTheRunsSummary) {
  const Completion none = MakeCompletion(nullptr, 1500ms, Errorf("x"));
  EXPECT_EQ(none.Total + none.Successful + none.Failed + none.Skipped, 0);
  EXPECT_EQ(none.Error, "x");
  EXPECT_EQ(none.DurationMS, 1500);
  EXPECT_FALSE(none.Telemetry.has_value());

  engine::Summary summary;
  summary.InScope = 10;
  summary.BackedUp = 4;
  summary.Failed = 1;
  summary.Unchanged = 2;
  summary.Withheld = 1;
  summary.Empty = 1;
  summary.TooLarge = 1;
  EXPECT_FALSE(MakeCompletion(&summary, 0ns, Error()).Telemetry.has_value());  // no reasons
  summary.Reasons = {{"pushed", 4}, {"unchanged", 2}};
  summary.StatOutcomes = {{"match", 2}};
  summary.Phases.List = 250ms;
  summary.Phases.BackUp = 2s;
  const Completion c = MakeCompletion(&summary, 3s, Error());
  EXPECT_EQ(c.Total, 10);
  EXPECT_EQ(c.Successful, 4);
  EXPECT_EQ(c.Skipped, 5);
  EXPECT_EQ(c.Error, "");
  ASSERT_TRUE(c.Telemetry.has_value());
  EXPECT_EQ(
      Encode(*c.Telemetry),
      R"({"phases_ms":{"back_up":2000,"list":250,"load_state":0,"plan":0,"probe":0},"reasons":{"pushed":4,"unchanged":2},"stat_outcomes":{"match":2}})");
  EXPECT_EQ(Encode(Agent{}), "");
  EXPECT_EQ(Encode(Agent{"1.0", "linux/amd64", ""}), R"({"version":"1.0","os":"linux/amd64"})");
}

TEST(RecordsTest, WireRecordsLeaveOutWhatIsEmpty) {
  engine::RepoResult r;
  r.Repository = "octo/tools";
  r.Status = "ok";
  r.Duration = 1999us;
  r.Error = std::string("bad\0byte\xff", 9);
  EXPECT_EQ(
      Encode(ResultRow(r)),
      "{\"repository\":\"octo/tools\",\"status\":\"ok\",\"commit_hash\":\"\",\"archive_size\":0,\"duration_ms\":1,\"error\":\"badbyte\uFFFD\"}");
  r.Reason = "pushed";
  r.Phases.Clone = 1s;
  r.ClonedBytes = 42;
  EXPECT_EQ(
      Encode(ResultRow(r)),
      "{\"repository\":\"octo/tools\",\"status\":\"ok\",\"commit_hash\":\"\",\"archive_size\":0,\"duration_ms\":1,\"error\":\"badbyte\uFFFD\",\"reason\":\"pushed\",\"phases_ms\":{\"clone\":1000,\"pack\":0,\"upload\":0},\"cloned_bytes\":42}");

  engine::ResearchSample plain;
  plain.RepoID = 7;
  plain.Reason = "unchanged";
  plain.SizeKB = 3;
  engine::ResearchSample probed = plain;
  probed.Probed = true;
  probed.Head = "abc";
  probed.PushedAt = At("2026-12-01T10:00:00Z");
  const auto rows = ResearchRows({plain, probed});
  EXPECT_EQ(Encode(rows[0]), R"({"repo_id":7,"reason":"unchanged","size_kb":3})");
  EXPECT_EQ(
      Encode(rows[1]),
      R"({"repo_id":7,"reason":"unchanged","pushed_at":"2026-12-01T10:00:00Z","size_kb":3,"shadow":{"head":"abc"}})");

  SnapshotInput in;
  in.CapturedAt = At("2026-12-15T00:00:00Z");
  in.HeadTime = At("2026-12-14T23:00:00Z");
  in.HeadCommit = "c0ffee";
  in.Archives = {3, 300, "octo__big.bundle", 200};
  EXPECT_EQ(
      Encode(in.Row()),
      R"({"captured_at":"2026-12-15T00:00:00Z","head_commit":"c0ffee","head_message":"","head_time":"2026-12-14T23:00:00Z","total_commits":0,"branch_count":0,"tag_count":0,"archive_count":3,"archive_bytes":300,"largest_key":"octo__big.bundle","largest_bytes":200})");
  // A sink without a destination head has no head time: the zero time, never
  // the Unix epoch.
  SnapshotInput headless;
  headless.CapturedAt = At("2026-12-15T00:00:00Z");
  EXPECT_THAT(Encode(headless.Row()), HasSubstr(R"("head_time":"0001-01-01T00:00:00Z")"));
  EXPECT_EQ(Encode(Progress{1, 2, 3}), R"({"successful":1,"failed":2,"skipped":3})");
  EXPECT_EQ(Encode(LogEntry{"info", "hi", "", At("2026-12-15T00:00:00.5Z")}),
            R"({"level":"info","message":"hi","repository":"","time":"2026-12-15T00:00:00.5Z"})");
}

TEST(RecordsTest, LevelNames) {
  EXPECT_EQ(LevelName(logging::Level::kDebug), "debug");
  EXPECT_EQ(LevelName(logging::Level::kInfo), "info");
  EXPECT_EQ(LevelName(static_cast<logging::Level>(2)), "info+2");
  EXPECT_EQ(LevelName(logging::Level::kWarn), "warn");
  EXPECT_EQ(LevelName(logging::Level::kError), "error");
  EXPECT_EQ(LevelName(static_cast<logging::Level>(-6)), "debug-2");
  EXPECT_EQ(LevelName(static_cast<logging::Level>(12)), "error+4");
}

}  // namespace
}  // namespace stw::reporting

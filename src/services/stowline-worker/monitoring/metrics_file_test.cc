#include "services/stowline-worker/monitoring/metrics_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/process/process.h"
#include "tests/support/temp_dir.h"

namespace stw::monitoring {
namespace {

using stw::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

std::chrono::system_clock::time_point At(int64_t unix_seconds, int millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds) +
                                               std::chrono::milliseconds(millis));
}

// promtool's verdict on a metrics text: empty when it accepts it.
std::string PromtoolProblems(const std::string& text) {
  TempDir dir;
  const auto input = dir / "metrics.prom";
  std::ofstream(input) << text;
  process::Options o;
  o.path = "promtool";
  o.args = {"check", "metrics"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.stdin_path = input.string();
  std::string out;
  o.on_stdout = [&out](std::string_view s) { out += s; };
  o.on_stderr = [&out](std::string_view s) { out += s; };
  const auto result = process::Run(Background(), o);
  return result.exit_code == 0 ? std::string()
                               : "exit " + std::to_string(result.exit_code) + ": " + out;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MetricsFileTest, ARunIsDescribedInTheTextFormat) {
  engine::Summary s;
  s.BackedUp = 3;
  s.Unchanged = 40;
  s.Failed = 1;
  s.Withheld = 2;
  s.Archives.Count = 45;
  s.Archives.TotalBytes = 123456789;
  RunMetrics run{At(1797565855, 250), std::chrono::milliseconds(61500), 1, &s, "1.4.0", "local"};
  const std::string text = MetricsText(run, 1797479455.5);
  EXPECT_EQ(
      text,
      "# HELP stowline_last_run_timestamp_seconds When the last backup run ended, in seconds since the Unix epoch.\n"
      "# TYPE stowline_last_run_timestamp_seconds gauge\n"
      "stowline_last_run_timestamp_seconds 1797565855.25\n"
      "# HELP stowline_last_success_timestamp_seconds When the last backup run that exited with status 0 ended, in seconds since the Unix epoch.\n"
      "# TYPE stowline_last_success_timestamp_seconds gauge\n"
      "stowline_last_success_timestamp_seconds 1797479455.5\n"
      "# HELP stowline_run_duration_seconds How long the last backup run took.\n"
      "# TYPE stowline_run_duration_seconds gauge\n"
      "stowline_run_duration_seconds 61.5\n"
      "# HELP stowline_run_exit_code The exit status of the last backup run; 0 is success.\n"
      "# TYPE stowline_run_exit_code gauge\n"
      "stowline_run_exit_code 1\n"
      "# HELP stowline_repositories Repositories of the last backup run by outcome.\n"
      "# TYPE stowline_repositories gauge\n"
      "stowline_repositories{outcome=\"ok\"} 3\n"
      "stowline_repositories{outcome=\"unchanged\"} 40\n"
      "stowline_repositories{outcome=\"empty\"} 0\n"
      "stowline_repositories{outcome=\"too_large\"} 0\n"
      "stowline_repositories{outcome=\"failed\"} 1\n"
      "stowline_repositories{outcome=\"withheld\"} 2\n"
      "stowline_repositories{outcome=\"deferred\"} 0\n"
      "stowline_repositories{outcome=\"missing\"} 0\n"
      "# HELP stowline_archives Archives the state records after the last backup run.\n"
      "# TYPE stowline_archives gauge\n"
      "stowline_archives 45\n"
      "# HELP stowline_archive_bytes Bytes of the archives the state records after the last backup run.\n"
      "# TYPE stowline_archive_bytes gauge\n"
      "stowline_archive_bytes 123456789\n"
      "# HELP stowline_build_info The backup worker's version and the sink it stores to.\n"
      "# TYPE stowline_build_info gauge\n"
      "stowline_build_info{version=\"1.4.0\",sink=\"local\"} 1\n");
  EXPECT_EQ(PromtoolProblems(text), "");

  // A run that ended before it had a summary, never preceded by a success,
  // with a version that needs escaping.
  RunMetrics early{At(1797565855), std::chrono::seconds(2), 1, nullptr, "1.4.0-\"dev\"\\\n", "s3"};
  const std::string short_text = MetricsText(early, std::nullopt);
  EXPECT_THAT(short_text, Not(HasSubstr("stowline_repositories")));
  EXPECT_THAT(short_text, Not(HasSubstr("stowline_last_success_timestamp_seconds")));
  EXPECT_THAT(
      short_text,
      HasSubstr("stowline_build_info{version=\"1.4.0-\\\"dev\\\"\\\\\\n\",sink=\"s3\"} 1\n"));
  EXPECT_EQ(PromtoolProblems(short_text), "");
}

// The file is replaced whole, readable by the exporter's user; a failed run
// keeps the time of the last success the file recorded.
TEST(MetricsFileTest, AFailedRunKeepsTheLastSuccess) {
  TempDir dir;
  const auto path = dir / "stowline.prom";
  engine::Summary s;
  RunMetrics ok{At(1797000000), std::chrono::seconds(5), 0, &s, "1.4.0", "git"};
  ASSERT_TRUE(WriteMetricsFile(path.string(), ok).has_value());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        const mode_t mask = umask(0);
        umask(mask);
        return mask;
      }());
  EXPECT_EQ(LastSuccess(ReadFile(path)), 1797000000.0);

  RunMetrics failed{At(1797086400), std::chrono::seconds(7), 1, nullptr, "1.4.0", "git"};
  ASSERT_TRUE(WriteMetricsFile(path.string(), failed).has_value());
  const std::string text = ReadFile(path);
  EXPECT_EQ(LastSuccess(text), 1797000000.0);
  EXPECT_THAT(text, HasSubstr("stowline_last_run_timestamp_seconds 1797086400\n"));
  EXPECT_THAT(text, HasSubstr("stowline_run_exit_code 1\n"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left

  // A file that is not the worker's, or records no success, gives none.
  for (const std::string other : {"", "# HELP stowline_last_success_timestamp_seconds 5\n",
                                  "stowline_last_success_timestamp_seconds_total 5\n",
                                  "stowline_last_success_timestamp_seconds five\n",
                                  "stowline_last_success_timestamp_seconds 5 1797000000000\n"}) {
    EXPECT_EQ(LastSuccess(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace stw::monitoring

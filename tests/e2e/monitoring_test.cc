// Monitoring by the built program: with BACKUP_METRICS_FILE, every run
// leaves its metrics for the node exporter's textfile collector, which
// serves them as they are; a failed run says so and keeps the time of the
// last success. With BACKUP_NOTIFY_URL, every run checks in at its start
// and with how it ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "platform/loopback/loopback.h"
#include "platform/process/process.h"
#include "tests/e2e/local_backup.h"
#include "tests/support/free_port.h"

namespace stw::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of the sample that starts with name (labels included).
std::string Sample(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return "<none>";
  const size_t from = at + name.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// Debian's node exporter with only its textfile collector, reading dir.
class NodeExporter {
 public:
  explicit NodeExporter(const fs::path& dir)
      : run_(WithCancel(Background())), port_(stw::testing::FreePort()) {
    process::Options o;
    o.path = "prometheus-node-exporter";
    o.args = {"--web.listen-address=127.0.0.1:" + std::to_string(port_),
              "--collector.disable-defaults", "--collector.textfile",
              "--collector.textfile.directory=" + dir.string()};
    o.env = {"PATH=/usr/bin:/bin"};
    thread_ = std::jthread([this, o] { process::Run(run_.ctx, o); });
  }
  ~NodeExporter() { run_.cancel(); }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  // What it serves at /metrics, asked until it answers.
  std::string Metrics() const {
    for (int attempt = 0; attempt < 100; ++attempt) {
      process::Options curl;
      curl.path = "curl";
      curl.args = {"-sf", "http://127.0.0.1:" + std::to_string(port_) + "/metrics"};
      curl.env = {"PATH=/usr/bin:/bin"};
      std::string out;
      curl.on_stdout = [&out](std::string_view s) { out += s; };
      if (process::Run(Background(), curl).exit_code == 0) return out;
      std::this_thread::sleep_for(100ms);
    }
    return "<no answer>";
  }

 private:
  Derived run_;
  int port_;
  std::jthread thread_;  // last: joined before the rest goes
};

TEST_F(LocalBackupTest, EachRunLeavesItsMetricsForTheNodeExporter) {
  const fs::path textfiles = dir_ / "textfiles";
  fs::create_directories(textfiles);
  const fs::path file = textfiles / "stowline.prom";
  const std::string setting = "BACKUP_METRICS_FILE=" + file.string();

  Outcome ok = Worker({"run"}, {setting});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const std::string first = ReadFile(file);
  EXPECT_EQ(Sample(first, "stowline_run_exit_code"), "0");
  EXPECT_EQ(Sample(first, "stowline_repositories{outcome=\"ok\"}"), "2");
  EXPECT_EQ(Sample(first, "stowline_repositories{outcome=\"empty\"}"), "1");
  EXPECT_EQ(Sample(first, "stowline_archives"), "2");
  const std::string success = Sample(first, "stowline_last_success_timestamp_seconds");
  EXPECT_EQ(success, Sample(first, "stowline_last_run_timestamp_seconds"));
  EXPECT_THAT(first, HasSubstr("stowline_build_info{version=\""));
  EXPECT_THAT(first, HasSubstr("\",sink=\"local\"} 1\n"));

  {
    NodeExporter exporter(textfiles);
    const std::string served = exporter.Metrics();
    EXPECT_THAT(served, HasSubstr("\nstowline_repositories{outcome=\"ok\"} 2\n"));
    EXPECT_THAT(served, HasSubstr("\nstowline_run_exit_code 0\n"));
    EXPECT_THAT(served, HasSubstr("\nnode_textfile_scrape_error 0\n"));
  }

  // A run that cannot open its sink fails; the file says so and keeps the
  // success before it.
  std::this_thread::sleep_for(10ms);
  Outcome failed =
      Worker({"run"}, {setting, "BACKUP_LOCAL_DIR=" + (dir_ / "no" / "such" / "dir").string()});
  ASSERT_EQ(failed.status, 1) << failed.err;
  const std::string second = ReadFile(file);
  EXPECT_EQ(Sample(second, "stowline_run_exit_code"), "1");
  EXPECT_EQ(Sample(second, "stowline_last_success_timestamp_seconds"), success);
  EXPECT_NE(Sample(second, "stowline_last_run_timestamp_seconds"), success);
  EXPECT_EQ(Sample(second, "stowline_repositories{outcome=\"ok\"}"), "<none>");

  // A dry run leaves the file as it was.
  ASSERT_EQ(Worker({"run", "--dry-run"}, {setting}).status, 0);
  EXPECT_EQ(ReadFile(file), second);
}

TEST_F(LocalBackupTest, EachRunChecksInWithTheMonitoringService) {
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::string> bodies;
  auto monitor = *loopback::Server::Listen([&](const loopback::Request& r, loopback::Response&) {
    std::lock_guard lock(mu);
    paths.push_back(r.path);
    bodies.push_back(r.body);
  });
  const std::string setting =
      "BACKUP_NOTIFY_URL=" + monitor->URL("127.0.0.1", "/ping/3f0c-check-secret");

  Outcome ok = Worker({"run"}, {setting});
  ASSERT_EQ(ok.status, 0) << ok.err;
  Outcome failed =
      Worker({"run"}, {setting, "BACKUP_LOCAL_DIR=" + (dir_ / "no" / "such" / "dir").string()});
  ASSERT_EQ(failed.status, 1) << failed.err;
  ASSERT_EQ(Worker({"run", "--dry-run"}, {setting}).status, 0);
  monitor->Close();

  EXPECT_THAT(paths, ElementsAre("/ping/3f0c-check-secret/start", "/ping/3f0c-check-secret",
                                 "/ping/3f0c-check-secret/start", "/ping/3f0c-check-secret/fail"));
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_THAT(bodies[1],
              HasSubstr("exit status 0\nrepositories: listed 3, in scope 3, backed up 2"));
  EXPECT_THAT(bodies[3], HasSubstr("exit status 1\n"));
  EXPECT_THAT(bodies[3], HasSubstr("no/such/dir"));

  // A check-in that cannot be made changes nothing of the run.
  monitor.reset();
  Outcome unheard = Worker({"run"}, {setting});
  EXPECT_EQ(unheard.status, 0) << unheard.err;
  EXPECT_THAT(unheard.err, HasSubstr("Could not check in with the monitoring service"));
  EXPECT_THAT(unheard.err, Not(HasSubstr("check-secret")));
}

// A run that stops on its settings reports that it failed, where the
// settings of its monitoring are themselves valid: the metrics file says
// so (keeping the last success) and the check-in is a failure. A dry run
// still tells no one.
TEST_F(LocalBackupTest, ARunThatStopsOnItsSettingsReportsItsFailure) {
  std::mutex mu;
  std::vector<std::string> paths, bodies;
  auto monitor = *loopback::Server::Listen([&](const loopback::Request& r, loopback::Response&) {
    std::lock_guard lock(mu);
    paths.push_back(r.path);
    bodies.push_back(r.body);
  });
  const fs::path file = dir_ / "stowline.prom";
  const std::vector<std::string> settings = {
      "BACKUP_METRICS_FILE=" + file.string(),
      "BACKUP_NOTIFY_URL=" + monitor->URL("127.0.0.1", "/ping/check")};
  ASSERT_EQ(Worker({"run"}, settings).status, 0);
  const std::string success = Sample(ReadFile(file), "stowline_last_success_timestamp_seconds");

  std::vector<std::string> refused = settings;
  refused.emplace_back("BACKUP_CONCURRENCY=0");
  const Outcome dry = Worker({"run", "--dry-run"}, refused);
  EXPECT_NE(dry.status, 0);
  const Outcome stopped = Worker({"run"}, refused);
  ASSERT_NE(stopped.status, 0);
  EXPECT_THAT(stopped.err, HasSubstr("BACKUP_CONCURRENCY"));
  const std::string metrics = ReadFile(file);
  EXPECT_EQ(Sample(metrics, "stowline_run_exit_code"), std::to_string(stopped.status));
  EXPECT_EQ(Sample(metrics, "stowline_last_success_timestamp_seconds"), success);

  // Monitoring settings that are themselves refused report nothing.
  const Outcome unreported =
      Worker({"run"}, {"BACKUP_CONCURRENCY=0", "BACKUP_METRICS_FILE=" + file.string(),
                       "BACKUP_NOTIFY_URL=gopher://nowhere"});
  EXPECT_NE(unreported.status, 0);
  EXPECT_EQ(ReadFile(file), metrics);
  monitor->Close();

  EXPECT_THAT(paths, ElementsAre("/ping/check/start", "/ping/check", "/ping/check/fail"));
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_THAT(bodies[2], HasSubstr("exit status " + std::to_string(stopped.status) + "\n"));
  EXPECT_THAT(bodies[2], HasSubstr("BACKUP_CONCURRENCY"));
}

}  // namespace
}  // namespace stw::e2e

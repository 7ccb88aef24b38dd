// The systemd units that make update installs, as it renders them for the
// built worker, checked by systemd itself; and the cron lines it prints
// where systemd is not running.
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "tests/support/temp_dir.h"

namespace stw::e2e {
namespace {

struct Captured {
  int status = -1;
  std::string out, err;
};

Captured Capture(const std::string& path, const std::vector<std::string>& args) {
  process::Options options;
  options.path = path;
  options.args = args;
  options.env = process::InheritedEnvironment();
  Captured c;
  options.on_stdout = [&c](std::string_view s) { c.out += s; };
  options.on_stderr = [&c](std::string_view s) { c.err += s; };
  c.status = process::Run(Background(), options).exit_code;
  return c;
}

const std::string kUpdate = std::string(STW_SOURCE_DIR) + "/scripts/update";

TEST(TimersTest, TheUnitsPassSystemdsOwnCheck) {
  stw::testing::TempDir dir;
  ASSERT_EQ(Capture(kUpdate, {"--render", dir.str(), STW_WORKER_BINARY}).status, 0);
  const std::vector<std::string> units = {
      "stowline-worker-scheduled.service", "stowline-worker-scheduled.timer",
      "stowline-worker-pending.service", "stowline-worker-pending.timer"};
  std::vector<std::string> args = {"verify"};
  for (const auto& unit : units) args.push_back((dir / unit).string());
  const Captured verified = Capture("systemd-analyze", args);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");

  const std::string scheduled = stw::testing::ReadFile(dir / "stowline-worker-scheduled.service");
  EXPECT_NE(scheduled.find("ExecStart=" STW_WORKER_BINARY " run --scheduled\n"), std::string::npos)
      << scheduled;
  EXPECT_NE(stw::testing::ReadFile(dir / "stowline-worker-pending.service")
                .find("ExecStart=" STW_WORKER_BINARY " run --pending-only\n"),
            std::string::npos);
  EXPECT_NE(
      stw::testing::ReadFile(dir / "stowline-worker-pending.timer").find("OnCalendar=*:0/10\n"),
      std::string::npos);
}

TEST(TimersTest, CronLinesStandInWithoutSystemd) {
  const Captured cron = Capture(kUpdate, {"--cron", "/opt/stw/stowline-worker"});
  ASSERT_EQ(cron.status, 0) << cron.err;
  EXPECT_NE(cron.out.find("\n0 * * * * cd " STW_SOURCE_DIR
                          " && /opt/stw/stowline-worker run --scheduled >>"),
            std::string::npos)
      << cron.out;
  EXPECT_NE(cron.out.find("\n*/10 * * * * cd " STW_SOURCE_DIR
                          " && /opt/stw/stowline-worker run --pending-only >>"),
            std::string::npos)
      << cron.out;
}

}  // namespace
}  // namespace stw::e2e

// The systemd units that make update installs, as it renders them for the
// built worker, checked by systemd itself; the cron lines it prints where
// systemd is not running; and what make install puts under its prefix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "tests/support/temp_dir.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;

struct Captured {
  int status = -1;
  std::string out, err;
};

// Runs a program to its end in the test's own environment and gathers its two streams piece by
// piece. A non-zero exit is returned rather than thrown, since the install test expects one.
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
const std::string kInstall = std::string(STW_SOURCE_DIR) + "/scripts/install";
// By default a timer starts the service of the same name, so the pairs are verified together.
const std::vector<std::string> kUnits = {
    "stowline-worker-scheduled.service", "stowline-worker-scheduled.timer",
    "stowline-worker-pending.service", "stowline-worker-pending.timer"};

// systemd's own check of the units in dir; its complaints, or empty.
std::string VerifyUnits(const std::filesystem::path& dir) {
  std::vector<std::string> args = {"verify"};
  for (const auto& unit : kUnits) args.push_back((dir / unit).string());
  const Captured verified = Capture("systemd-analyze", args);
  // Warnings count even when the exit status is 0, so comparing with an empty string catches both
  // kinds of complaint. Status 1 gives "status 1: " followed by the messages.
  return verified.status == 0 ? verified.err
                              : "status " + std::to_string(verified.status) + ": " + verified.err;
}

// The blanks around the name keep sections such as .rela.debug_info from matching. A file readelf
// cannot read also gives false, so a false result means something only for a file known to be a
// working program.
bool HasDebugInfo(const std::string& file) {
  return Capture("readelf", {"-S", "-W", file}).out.find(" .debug_info ") != std::string::npos;
}

TEST(TimersTest, TheUnitsPassSystemdsOwnCheck) {
  stw::testing::TempDir dir;
  ASSERT_EQ(Capture(kUpdate, {"--render", dir.str(), STW_WORKER_BINARY}).status, 0);
  EXPECT_EQ(VerifyUnits(dir.path()), "");

  const std::string scheduled = stw::testing::ReadFile(dir / "stowline-worker-scheduled.service");
  // The newline at the end pins the whole command: an extra argument after --scheduled would fail
  // the test.
  EXPECT_THAT(scheduled, HasSubstr("ExecStart=" STW_WORKER_BINARY " run --scheduled\n"))
      << scheduled;
  EXPECT_THAT(stw::testing::ReadFile(dir / "stowline-worker-pending.service"),
              HasSubstr("ExecStart=" STW_WORKER_BINARY " run --pending-only\n"));
  EXPECT_THAT(stw::testing::ReadFile(dir / "stowline-worker-pending.timer"),
              HasSubstr("OnCalendar=*:0/10\n"));
}

TEST(TimersTest, CronLinesStandInWithoutSystemd) {
  const Captured cron = Capture(kUpdate, {"--cron", "/opt/stw/stowline-worker"});
  ASSERT_EQ(cron.status, 0) << cron.err;
  // The newline in front means a commented-out entry would not match, and stopping at >> leaves
  // the log's path open.
  EXPECT_THAT(cron.out, HasSubstr("\n0 * * * * cd " STW_SOURCE_DIR
                                  " && /opt/stw/stowline-worker run --scheduled >>"))
      << cron.out;
  EXPECT_THAT(cron.out, HasSubstr("\n*/10 * * * * cd " STW_SOURCE_DIR
                                  " && /opt/stw/stowline-worker run --pending-only >>"))
      << cron.out;
}

TEST(InstallTest, APrefixGetsAStrippedWorkerTheReferenceAndUnitsThatReadTheirOwnSettingsFile) {
  stw::testing::TempDir prefix;
  const Captured installed = Capture(kInstall, {prefix.str(), STW_WORKER_BINARY});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string worker = (prefix / "bin/stowline-worker").string();
  // Running the installed copy first shows it is a working program, so the missing debug section
  // below comes from stripping.
  EXPECT_EQ(Capture(worker, {"version"}).status, 0);
  EXPECT_FALSE(HasDebugInfo(worker));
  EXPECT_TRUE(HasDebugInfo(STW_WORKER_BINARY ".debug")) << "the debug information is kept apart";
  EXPECT_EQ(stw::testing::ReadFile(prefix / "share/doc/stowline-worker/README.md"),
            stw::testing::ReadFile(STW_SOURCE_DIR "/src/services/stowline-worker/README.md"));

  const auto units = prefix / "lib/systemd/user";
  EXPECT_EQ(VerifyUnits(units), "");
  const std::string scheduled = stw::testing::ReadFile(units / "stowline-worker-scheduled.service");
  // These units must start the copy under the prefix, not the built binary that was handed to the
  // script.
  EXPECT_THAT(scheduled, HasSubstr("\nExecStart=" + worker + " run --scheduled\n"));
  // %E and %h stay unexpanded in the file; systemd replaces them with the user's configuration and
  // home directories when it loads the unit.
  EXPECT_THAT(scheduled, HasSubstr("\nEnvironment=ENV_FILE=%E/stowline/worker.env\n"));
  EXPECT_THAT(scheduled, HasSubstr("\nWorkingDirectory=%h\n"));
  EXPECT_THAT(scheduled, HasSubstr("Documentation=file://" + prefix.str() +
                                   "/share/doc/stowline-worker/README.md\n"));

  EXPECT_NE(Capture(kInstall, {"relative/prefix", STW_WORKER_BINARY}).status, 0);
}

}  // namespace
}  // namespace stw::e2e

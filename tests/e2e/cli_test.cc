/*
 * Checks the worker's command line from outside: each test starts the real binary and compares
 * exit status and output text. Successful commands must exit with 0 and usage errors with 2. The
 * tests share no state, and those sensitive to certificate or control plane variables set these
 * themselves, so the machine's environment cannot change the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/binary_runner.h"

namespace stw::e2e {
namespace {

using ::testing::HasSubstr;

TEST(CliTest, VersionPrintsTheVersionLine) {
  const Outcome o = RunWorker({"version"});
  EXPECT_EQ(o.status, 0);
  // regex_match has to cover the whole output, so a second line or a missing final newline fails
  // too.
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex(R"(stowline-worker \S+ \(gcc \d+\.\d+\.\d+, linux/\w+\)\n)")))
      << o.out;
}

TEST(CliTest, HelpAndMisuse) {
  // Empty values replace inherited ones; a path set on the machine would bring a warning and break
  // the check for empty standard error below.
  const Outcome help = RunWorker({"--help"}, {"SSL_CERT_FILE=", "SSL_CERT_DIR="});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: stowline-worker [command] [flags]\n")) << help.out;
  EXPECT_EQ(help.err, "");

  const Outcome unknown = RunWorker({"bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("unknown command \"bogus\"\n\nUsage: stowline-worker"));

  const Outcome leftover = RunWorker({"version", "now"});
  EXPECT_EQ(leftover.status, 2);
  EXPECT_THAT(leftover.err,
              HasSubstr("usage: unexpected argument \"now\"\nRun 'stowline-worker --help' "
                        "for usage.\n"));
}

TEST(CliTest, LinkMisuseFailsBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // One character over the limit of 100, the shortest name refused for its length.
  const std::string long_name(101, 'n');
  for (const Case& c : {
           Case{{"link"},
                "usage: link needs the control plane: pass --control-plane URL or set "
                "STW_CONTROL_PLANE_URL\n"},
           Case{{"link", "--control-plane", "http://cp.example"}, "usage: --control-plane: "},
           Case{{"link", "--control-plane", "https://cp.example", "--name", long_name},
                "usage: --name must be at most 100 printable characters\n"},
           Case{{"link", "--control-plane", "https://cp.example", "--name", "a\tb"},
                "usage: --name must be at most 100 printable characters\n"},
           Case{{"link", "--control-plane", "https://cp.example", "--store", "vault"},
                "usage: --store: "},
           Case{{"unlink", "--control-plane", "ftp://cp.example"}, "usage: --control-plane: "},
       }) {
    // The first case needs the URL variable empty, or an inherited one would supply the missing
    // control plane. The certificate variables are emptied because a warning printed first would
    // defeat the starts_with check.
    const Outcome o =
        RunWorker(c.args, {"SSL_CERT_FILE=", "SSL_CERT_DIR=", "STW_CONTROL_PLANE_URL="});
    EXPECT_EQ(o.status, 2) << c.args.back();
    // Only a prefix is compared, so cases ending at a flag's name leave the rest of the message
    // open.
    EXPECT_TRUE(o.err.starts_with(c.message)) << o.err;
    EXPECT_THAT(o.err, HasSubstr("Run 'stowline-worker --help' for usage.\n"));
  }
}

TEST(CliTest, CertificateOverridesAreReportedAsOneWarning) {
  // One variable is set and the other empty, so the ignored list must name SSL_CERT_FILE alone.
  const Outcome o = RunWorker({"version"}, {"SSL_CERT_FILE=/tmp/custom-ca.pem", "SSL_CERT_DIR="});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(std::regex_match(
      o.err, std::regex(R"(\{"time":"[^"]+","level":"WARN","msg":"This worker trusts only the )"
                        R"(operating system's certificate store[^"]*","service":"stowline-worker",)"
                        R"("ignored":\["SSL_CERT_FILE"\]\}\n)")))
      << o.err;
}

}  // namespace
}  // namespace stw::e2e

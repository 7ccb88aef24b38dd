#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/binary_runner.h"

namespace stw::e2e {
namespace {

TEST(CliTest, VersionPrintsTheVersionLine) {
  const Outcome o = RunWorker({"version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex(R"(stowline-worker \S+ \(gcc \d+\.\d+\.\d+, linux/\w+\)\n)")))
      << o.out;
}

TEST(CliTest, HelpAndMisuse) {
  const Outcome help = RunWorker({"--help"}, {"SSL_CERT_FILE=", "SSL_CERT_DIR="});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: stowline-worker [command] [flags]\n")) << help.out;
  EXPECT_EQ(help.err, "");

  const Outcome unknown = RunWorker({"bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown command \"bogus\"\n\nUsage: stowline-worker"),
            std::string::npos);

  const Outcome leftover = RunWorker({"version", "now"});
  EXPECT_EQ(leftover.status, 2);
  EXPECT_NE(leftover.err.find("usage: unexpected argument \"now\"\nRun 'stowline-worker --help' "
                              "for usage.\n"),
            std::string::npos);
}

TEST(CliTest, CertificateOverridesAreReportedAsOneWarning) {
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

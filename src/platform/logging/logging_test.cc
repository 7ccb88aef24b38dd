#include "platform/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace stw::logging {
namespace {

using ::testing::HasSubstr;

using namespace std::chrono_literals;

// Splits the output into lines and strips the leading time member, which is
// checked separately.
std::vector<std::string> Lines(const std::string& out) {
  static const std::regex kTime(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",)re");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
    lines.push_back("{" + m.suffix().str());
  }
  return lines;
}

TEST(LoggingTest, ParseLevelAcceptsKnownWordsAndDefaultsToInfo) {
  struct Case {
    const char* in;
    Level want;
  };
  const Case cases[] = {
      {" WARNING ", Level::kWarn}, {"warn", Level::kWarn},       {"DEBUG", Level::kDebug},
      {"Error", Level::kError},    {"info", Level::kInfo},       {"", Level::kInfo},
      {"verbose", Level::kInfo},   {"\tdebug\n", Level::kDebug},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
}

TEST(LoggingTest, LineLayoutKeepsMembersInOrder) {
  std::ostringstream out;
  Logger logger = New("stowline-worker", "info", &out);
  logger.Info("Backup finished", {{"repositories", 12},
                                  {"failed", uint64_t{0}},
                                  {"dry_run", false},
                                  {"duration_ms", 1.5},
                                  {"elapsed", 1500ms},
                                  {"files", std::vector<std::string>{"/a/.env", "b\"c"}},
                                  {"error", Errorf("boom\n\ttab")},
                                  {"text", "<&>\u2028\x01\xff"}});
  const auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"level":"INFO","msg":"Backup finished","service":"stowline-worker",)"
                      R"("repositories":12,"failed":0,"dry_run":false,"duration_ms":1.5,)"
                      R"("elapsed":1500000000,"files":["/a/.env","b\"c"],"error":"boom\n\ttab",)"
                      R"("text":"<&>\u2028\u0001\ufffd"})");
}

TEST(LoggingTest, TimeIsRFC3339WithLocalOffset) {
  // A zone two and a half hours east of UTC (POSIX writes the sign the
  // other way round).
  const char* previous = std::getenv("TZ");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("TZ", "XYZ-02:30", 1);
  tzset();
  std::ostringstream out;
  New("", "", &out).Info("x", {{"at", std::chrono::system_clock::time_point{} + 1500ms}});
  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_THAT(out.str(), HasSubstr(R"("at":"1970-01-01T02:30:01.5+02:30")")) << out.str();
}

TEST(LoggingTest, LevelFiltersAndEmptyServiceIsOmitted) {
  std::ostringstream out;
  Logger logger = New("", "warning", &out);
  logger.Debug("hidden");
  logger.Info("hidden too");
  logger.Warn("shown");
  logger.Error("also shown", {{"command", "run"}});
  EXPECT_EQ(Lines(out.str()),
            (std::vector<std::string>{R"({"level":"WARN","msg":"shown"})",
                                      R"({"level":"ERROR","msg":"also shown","command":"run"})"}));
}

TEST(LoggingTest, RequestIDComesLastAndOnlyWhenSet) {
  std::ostringstream out;
  Logger logger = New("svc", "debug", &out).With({{"run_id", "r1"}});
  const Context with_id = WithRequestID(Background(), "req-7");
  logger.Debug(with_id, "one", {{"key", "k"}});
  logger.Info(WithRequestID(Background(), ""), "two");
  logger.Info(Background(), "three");
  EXPECT_EQ(
      Lines(out.str()),
      (std::vector<std::string>{
          R"({"level":"DEBUG","msg":"one","service":"svc","run_id":"r1","key":"k","request_id":"req-7"})",
          R"({"level":"INFO","msg":"two","service":"svc","run_id":"r1"})",
          R"({"level":"INFO","msg":"three","service":"svc","run_id":"r1"})"}));
}

TEST(LoggingTest, SetupReplacesTheDefault) {
  std::ostringstream first, second;
  logging::Setup("a", "", &first);
  Default().Info("to first");
  logging::Setup("b", "error", &second);
  Default().Warn("dropped");
  Default().Error("to second");
  EXPECT_EQ(Lines(first.str()),
            (std::vector<std::string>{R"({"level":"INFO","msg":"to first","service":"a"})"}));
  EXPECT_EQ(Lines(second.str()),
            (std::vector<std::string>{R"({"level":"ERROR","msg":"to second","service":"b"})"}));
  logging::Setup("", "", &std::cerr);
}

TEST(LoggingTest, ConcurrentRecordsStayWholeLines) {
  std::ostringstream out;
  Logger logger = New("svc", "", &out);
  const std::string payload(4096, 'x');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) logger.Info("Line", {{"task", t}, {"payload", payload}});
      });
    }
  }
  const auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(R"({"level":"INFO","msg":"Line","service":"svc","task":)"));
    EXPECT_TRUE(line.ends_with(payload + "\"}"));
  }
}

}  // namespace
}  // namespace stw::logging

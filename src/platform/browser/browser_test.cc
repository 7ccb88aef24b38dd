#include "platform/browser/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace stw::browser {
namespace {

using ::testing::HasSubstr;

using stw::testing::ReadFile;
using stw::testing::TempDir;
using namespace std::chrono_literals;

// An xdg-open first on the PATH that records its arguments.
struct FakeOpener {
  TempDir dir;
  std::string old_path = getenv("PATH");
  FakeOpener() {
    dir.Script("bin/xdg-open", "printf '%s\\n' \"$@\" > " + (dir / "opened").string() +
                                   ".tmp && mv " + (dir / "opened").string() + ".tmp " +
                                   (dir / "opened").string());
    setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", old_path.c_str(), 1); }
  std::string Opened() {
    for (int i = 0; i < 200 && !std::filesystem::exists(dir / "opened"); ++i)
      std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(dir / "opened") ? ReadFile(dir / "opened") : "";
  }
};

TEST(BrowserTest, OnlyWebAddressesAreHandedToTheOpenerAsOneArgument) {
  FakeOpener opener;
  for (const char* refused :
       {"file:///etc/passwd", "javascript:alert(1)", "HTTP://x", "ftp://x", " https://x", ""}) {
    const Status opened = Open(refused);
    ASSERT_FALSE(opened.has_value()) << refused;
    EXPECT_THAT(opened.error().Message(), HasSubstr("not an http(s) address"));
  }
  EXPECT_EQ(opener.Opened(), "");  // nothing was started

  const std::string address = "http://127.0.0.1:8080/?a=1&b=$(touch /tmp/x) ;x";
  ASSERT_TRUE(Open(address).has_value());
  EXPECT_EQ(opener.Opened(), address + "\n");
}

TEST(BrowserTest, AMissingOpenerIsReported) {
  TempDir empty;
  const std::string old_path = getenv("PATH");
  setenv("PATH", empty.str().c_str(), 1);
  const Status opened = Open("https://example.com/");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().Message(), HasSubstr("xdg-open"));
}

}  // namespace
}  // namespace stw::browser

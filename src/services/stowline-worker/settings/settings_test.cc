#include <gtest/gtest.h>

#include "services/stowline-worker/settings/format.h"
#include "services/stowline-worker/settings/transport.h"

namespace stw::settings {
namespace {

TEST(SettingsTest, FormatsAndTransportsAreReadLikeOtherSettings) {
  EXPECT_EQ(ParseFormat(" Bundle ").value(), "bundle");
  EXPECT_EQ(ParseFormat("TARBALL").value(), "tarball");
  EXPECT_EQ(ParseFormat("zip").error().Message(),
            R"(unknown archive format "zip" (want "bundle" or "tarball"))");
  EXPECT_EQ(ParseTransport("").value(), "auto");
  EXPECT_EQ(ParseTransport(" SSH ").value(), "ssh");
  EXPECT_EQ(ParseTransport("Git").error().Message(),
            R"(unknown git transport "Git" (want auto, https or ssh))");
}

}  // namespace
}  // namespace stw::settings

#include <gtest/gtest.h>

#include "services/stowline-worker/settings/format.h"
#include "services/stowline-worker/settings/metadata.h"
#include "services/stowline-worker/settings/repo_filter.h"
#include "services/stowline-worker/settings/size.h"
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

TEST(SettingsTest, MetadataKindsAndTheNamesBesideARepository) {
  const struct {
    std::string list, words;
  } cases[] = {{"", ""},
               {" issues , PULLS,,", "issues,pulls"},
               {"all", "issues,pulls,releases,labels,milestones"},
               {"milestones,labels,releases", "releases,labels,milestones"}};
  for (const auto& c : cases) EXPECT_EQ(ParseMetadataKinds(c.list).value().String(), c.words);
  EXPECT_EQ(ParseMetadataKinds("issues,wiki").error().Message(),
            R"("wiki" is not issues, pulls, releases, labels, milestones or all)");
}

TEST(SettingsTest, SizesAreBytesWithAnOptionalBinaryUnit) {
  const struct {
    std::string text;
    int64_t bytes;  // -1: refused
  } cases[] = {{"1048576", 1048576},
               {" 1GiB ", int64_t{1} << 30},
               {"512 MiB", int64_t{512} << 20},
               {"0KiB", 0},
               {"8589934591GiB", 8589934591LL << 30},
               {"8589934592GiB", -1},  // past what a 64-bit count holds
               {"1GB", -1},
               {"1gib", -1},
               {"1.5GiB", -1},
               {"-1", -1},
               {"GiB", -1},
               {"", -1}};
  for (const auto& c : cases) {
    const auto parsed = ParseSize(c.text);
    if (c.bytes < 0) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().Message(),
                "\"" + c.text +
                    "\" is not a size: a whole number of bytes, optionally with KiB, MiB or GiB");
    } else {
      EXPECT_EQ(parsed.value(), c.bytes) << c.text;
    }
  }
  EXPECT_EQ(FormatSize(900), "900 bytes");
  EXPECT_EQ(FormatSize(1536 * 1024), "1.5 MiB");
  EXPECT_EQ(FormatSize(int64_t{4} << 30), "4.0 GiB");
}

TEST(RepoFilterTest, PatternsAndMatches) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  for (const Case& c : {
           Case{"acme/tmp-*", "acme/tmp-1", true},
           Case{"acme/tmp-*", "ACME/Tmp-Old", true},
           Case{"acme/tmp-*", "acme/tmp", false},
           Case{"*/scratch", "anyone/scratch", true},
           Case{"*", "acme/x", false},  // a star never crosses "/"
           Case{"a*/x", "ab/x", true},
           Case{"a*x", "ab/x", false},
           Case{"acme/?", "acme/a", true},
           Case{"acme/?", "acme/ab", false},
           Case{"acme/*-old*", "acme/site-old-2", true},
           Case{"acme/*", "acme/", true},
       })
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;

  EXPECT_TRUE(CheckPattern("acme/tmp-*").has_value());
  for (const std::string bad : {"tmp-*", "a/b/c", "/x", "acme/", "acme/[ab]", "acme/a b"})
    EXPECT_FALSE(CheckPattern(bad).has_value()) << bad;
  EXPECT_EQ(CheckPattern("tmp-*").error().Message(),
            R"(pattern "tmp-*" must be owner/name (one "/"))");
}

}  // namespace
}  // namespace stw::settings

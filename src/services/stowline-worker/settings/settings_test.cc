#include <gtest/gtest.h>

#include "services/stowline-worker/settings/companion.h"
#include "services/stowline-worker/settings/format.h"
#include "services/stowline-worker/settings/repo_filter.h"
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
  EXPECT_EQ(CompanionParent("acme/alpha#metadata"), "acme/alpha");
  EXPECT_EQ(CompanionParent("acme/alpha.wiki"), "acme/alpha");
  EXPECT_EQ(CompanionParent("acme/alpha.meta"), "acme/alpha.meta");  // a repository's own name
  EXPECT_FALSE(IsCompanionName("acme/alpha"));
  EXPECT_TRUE(IsMetadataKey("acme__alpha.metadata.tgz"));
  EXPECT_FALSE(IsMetadataKey("acme__alpha.metadata.tar.gz"));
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

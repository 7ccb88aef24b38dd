#include <gtest/gtest.h>

#include "services/stowline-worker/lfs/manifest.h"

namespace stw::lfs {
namespace {

TEST(ManifestTest, RoundTripsStrictlyAndTheSameObjectsGiveTheSameBytes) {
  const std::string a(64, 'a'), b(64, 'b');
  const Manifest m{{{b, 2, "lfs." + b, 2, b}, {a, 1, "lfs." + a, 1, a}}, 3};
  Manifest reordered = m;
  std::swap(reordered.Objects[0], reordered.Objects[1]);
  EXPECT_EQ(Format(m), Format(reordered));
  auto parsed = Parse(Format(m));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->Objects, reordered.Objects);
  EXPECT_EQ(parsed->MissingOnServer, 3);
  const std::string twice =
      R"({"objects":[{"oid":")" + a + R"(","size":1,"key":"k","stored_size":1,"stored_sha256":")" +
      a + R"("},{"oid":")" + a + R"(","size":1,"key":"k","stored_size":1,"stored_sha256":")" + a +
      R"("}]})";
  for (const std::string& bad :
       {std::string("[]"), std::string(R"({"objects":{}})"), std::string(R"({"objects":[],"x":1})"),
        std::string(R"({"objects":[{"oid":"short","key":"k","stored_sha256":"x"}]})"), twice}) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
}

// Planning reads the count of every LFS row without parsing its objects;
// text Format did not write is parsed, and what is no manifest counts none.
TEST(ManifestTest, TheMissingCountIsReadFromAnyManifest) {
  const std::string a(64, 'a');
  const struct {
    std::string text;
    int missing;
  } cases[] = {
      {Format({{{a, 1, "lfs." + a, 1, a}}, 3}), 3},
      {Format({{}, 12}), 12},
      {Format({{{a, 1, "lfs." + a, 1, a}}, 0}), 0},
      {R"({"objects":[],"missing_on_server":2})", 2},
      {R"({"missing_on_server":2 ,"objects":[]})", 2},
      {"", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MissingOnServerOf(c.text), c.missing) << c.text;
}

}  // namespace
}  // namespace stw::lfs

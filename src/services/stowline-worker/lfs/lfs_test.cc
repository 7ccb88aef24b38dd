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

}  // namespace
}  // namespace stw::lfs

/*
 * Checks the field reader in both modes against one shared object, then the wording of parse
 * errors. Fields start with recognisable values such as "kept" or 3, so a read that left its field
 * alone can be told from one that emptied it. Each reader is given several reads and asked for its
 * result afterwards, the way a decoder uses it.
 */
#include "platform/jsonfields/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace stw::jsonfields {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Holds a member of each readable kind, a null, and two misfits: "bad_at" is a string but no time,
// and "wrong" is an array without strings. Readers keep a reference to it, which its static
// lifetime satisfies.
const json kObject = json::parse(R"({
  "name": "tools", "id": 7, "private": true, "ratio": 1.5, "none": null,
  "topics": ["a", "b"], "labels": {"k": "v"}, "at": "2026-12-16T10:00:00Z",
  "bad_at": "yesterday", "wrong": [1]
})");

TEST(ReaderTest, ReadsEveryKindAndLeavesAbsentAndNullAlone) {
  for (const Mode mode : {Mode::kStrict, Mode::kLenient}) {
    Reader r(kObject, mode);
    std::string name = "kept", none = "kept", missing = "kept";
    int64_t id = 0;
    bool is_private = false;
    double ratio = 0;
    std::vector<std::string> topics;
    std::map<std::string, std::string> labels;
    std::optional<text::TimePoint> at;
    json wrong;
    r.Read("name", name);
    r.Read("none", none);
    r.Read("missing", missing);
    r.Read("id", id);
    r.Read("private", is_private);
    r.Read("ratio", ratio);
    r.Read("topics", topics);
    r.Read("labels", labels);
    r.ReadTime("at", at);
    // Read into raw JSON, the array is accepted in both modes, although the next test shows it
    // failing as a list of strings.
    r.Read("wrong", wrong);
    ASSERT_TRUE(r.Done().has_value()) << r.Done().error().Message();
    EXPECT_EQ(name, "tools");
    EXPECT_EQ(none, "kept");
    EXPECT_EQ(missing, "kept");
    EXPECT_EQ(id, 7);
    EXPECT_TRUE(is_private);
    EXPECT_EQ(ratio, 1.5);
    EXPECT_EQ(topics, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(labels.at("k"), "v");
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(text::FormatRFC3339(*at, text::Zone::kUTC), "2026-12-16T10:00:00Z");
    EXPECT_EQ(wrong, json::array({1}));
  }
}

// All three reads mismatch: a string into an integer, a number array into strings, and the number
// 7 into a string. Strictly, the first one alone is reported; leniently, all three fields keep
// their starting values.
TEST(ReaderTest, AMemberOfTheWrongKindFailsStrictlyAndCountsAsAbsentLeniently) {
  struct Case {
    Mode mode;
    std::string_view noun;
    std::string want;  // empty: no error
  };
  for (const Case& c :
       {Case{Mode::kStrict, "member", R"(member "name": type must be number, but is string)"},
        Case{Mode::kStrict, "key", R"(key "name": type must be number, but is string)"},
        Case{Mode::kLenient, "member", ""}}) {
    Reader r(kObject, c.mode, c.noun);
    int64_t name = 3;
    std::vector<std::string> wrong{"kept"};
    std::string id = "kept";
    r.Read("name", name);
    r.Read("wrong", wrong);  // a later mismatch does not replace the first
    r.Read("id", id);
    if (c.want.empty()) {
      EXPECT_TRUE(r.Done().has_value());
      EXPECT_EQ(name, 3);
      EXPECT_EQ(wrong, std::vector<std::string>{"kept"});
      EXPECT_EQ(id, "kept");
    } else {
      ASSERT_FALSE(r.Done().has_value());
      EXPECT_EQ(r.Done().error().Message(), c.want);
      EXPECT_EQ(id, "kept") << "reads after the first error do nothing";
    }
  }
}

TEST(ReaderTest, ABadTimeFailsInEitherModeAndUnknownKeysAreRefused) {
  for (const Mode mode : {Mode::kStrict, Mode::kLenient}) {
    Reader r(kObject, mode);
    std::optional<text::TimePoint> at;
    // "yesterday" passes the lenient check because it is a string; the failure comes from the time
    // parser, which runs in either mode.
    r.ReadTime("bad_at", at);
    ASSERT_FALSE(r.Done().has_value());
    EXPECT_THAT(r.Done().error().Message(), HasSubstr(R"(member "bad_at": )"));
    EXPECT_FALSE(at.has_value());
  }
  const json hook = json::parse(R"({"url": "x", "secret": "y"})");
  Reader keys(hook, Mode::kStrict, "key");
  // "active" is missing from the object without complaint: the list says what is allowed, not what
  // is required.
  keys.OnlyKeys({"url", "active"}, "hook_attributes.");
  ASSERT_FALSE(keys.Done().has_value());
  EXPECT_EQ(keys.Done().error().Message(), R"(unknown key "hook_attributes.secret")");

  std::string name = "kept";
  // Needs a name of its own, because the constructor taking a temporary is deleted. An array has
  // no members, so even a strict read finds nothing and reports no error.
  const json array = json::array();
  Reader not_object(array, Mode::kStrict);
  not_object.Read("name", name);
  EXPECT_TRUE(not_object.Done().has_value());
  EXPECT_EQ(name, "kept");
}

TEST(ParseTest, SyntaxErrorsInPlainWords) {
  EXPECT_EQ(Parse(R"({"a": 1})")->at("a"), 1);
  // Bytes count from 1: the brace is 1, "a" with its quotes 2 to 4, the colon 5, the space 6 and
  // the offending brace 7.
  EXPECT_EQ(Parse(R"({"a": })").error().Message(),
            "invalid character '}' at byte 7 of the JSON input");
  EXPECT_EQ(Parse("").error().Message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace stw::jsonfields

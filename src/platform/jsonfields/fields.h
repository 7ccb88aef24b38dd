// Members of a JSON object read into typed fields, strictly (a member of
// the wrong kind is an error that names it) or leniently (it counts as
// absent: what a peer leaves out or sends oddly is simply empty). Absent
// and null members leave the field as it was. The first error is kept and
// later reads do nothing, so a decoder reads every field and asks once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/text/rfc3339.h"

namespace stw::jsonfields {

enum class Mode { kStrict, kLenient };

// For nlohmann::json and nlohmann::ordered_json (Reader, OrderedReader).
template <typename Json>
class BasicReader {
 public:
  // noun names a member in errors: "member \"id\": type must be number,
  // but is string". An object that is not a JSON object has no members.
  BasicReader(const Json& object, Mode mode, std::string_view noun = "member");
  // The reader keeps a reference: never to a temporary (nor a converted copy).
  BasicReader(const Json&& object, Mode mode, std::string_view noun = "member") = delete;

  void Read(const char* key, std::string& field);
  void Read(const char* key, int64_t& field);
  void Read(const char* key, bool& field);
  // Any number, in seconds or whatever unit the member has.
  void Read(const char* key, double& field);
  void Read(const char* key, std::vector<std::string>& field);
  void Read(const char* key, std::map<std::string, std::string>& field);
  // The member as it is, of any kind.
  void Read(const char* key, Json& field);
  // An RFC 3339 time in a string (empty counts as absent); a string that is
  // not one is an error in either mode.
  void ReadTime(const char* key, std::optional<text::TimePoint>& field);
  // Refuses members other than known; where prefixes their names in the
  // error ("hook_attributes.").
  void OnlyKeys(std::initializer_list<std::string_view> known, std::string_view where = "");

  // The first error, or Ok.
  Status Done() const;

 private:
  // The member, or null when it is absent, null, or (leniently) fails ok.
  template <typename Check>
  const Json* find(const char* key, Check ok);
  // Reads the member as the library converts it, its complaint in plain
  // words.
  template <typename T, typename Check>
  void convert(const char* key, T& field, Check ok);
  void fail(const char* key, std::string_view why);

  const Json& object_;
  Mode mode_;
  std::string_view noun_;
  Error err_;
};

using Reader = BasicReader<nlohmann::json>;
using OrderedReader = BasicReader<nlohmann::ordered_json>;

// The parsed text, or the parser's complaint in plain words.
Result<nlohmann::json> Parse(std::string_view text);

}  // namespace stw::jsonfields

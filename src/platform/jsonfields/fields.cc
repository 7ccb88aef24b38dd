/*
 * Copies members of a parsed JSON object into C++ variables and remembers the first failure. The
 * typed reads go through convert, which looks the member up with find and leaves the conversion to
 * the JSON library; ReadTime builds on the string read, and the raw JSON read uses find alone.
 * They share err_: once it is set, find yields nothing, so later reads leave their fields
 * untouched until Done reports the error. Parse stands apart and produces the JSON value such a
 * reader can work on.
 */
#include "platform/jsonfields/fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/text/json_errors.h"
#include "platform/text/quote.h"

namespace stw::jsonfields {

template <typename Json>
BasicReader<Json>::BasicReader(const Json& object, Mode mode, std::string_view noun)
    : object_(object), mode_(mode), noun_(noun) {}

template <typename Json>
void BasicReader<Json>::fail(const char* key, std::string_view why) {
  if (!err_) err_ = Errorf("{} {}: {}", noun_, text::Quote(key), why);
}

// The check ok is consulted in lenient mode only. In strict mode a member of the wrong kind is
// returned all the same, so that the library's conversion in convert throws and supplies the error
// text.
template <typename Json>
template <typename Check>
const Json* BasicReader<Json>::find(const char* key, Check ok) {
  if (err_ || !object_.is_object()) return nullptr;
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  if (mode_ == Mode::kLenient && !ok(*it)) return nullptr;
  return &*it;
}

template <typename Json>
template <typename T, typename Check>
void BasicReader<Json>::convert(const char* key, T& field, Check ok) {
  const Json* value = find(key, ok);
  if (value == nullptr) return;
  try {
    // The assignment happens after get has returned, so a conversion that throws leaves the field
    // as it was.
    field = value->template get<T>();
  } catch (const nlohmann::json::type_error& e) {
    fail(key, text::WithoutJSONTag(e.what()));
  }
}

namespace {

// Iterating a JSON object visits its values, so this serves arrays and maps alike; an empty
// container passes.
template <typename Json>
bool StringsOnly(const Json& j) {
  return std::all_of(j.begin(), j.end(), [](const Json& e) { return e.is_string(); });
}

}  // namespace

template <typename Json>
void BasicReader<Json>::Read(const char* key, std::string& field) {
  convert(key, field, [](const Json& j) { return j.is_string(); });
}

template <typename Json>
void BasicReader<Json>::Read(const char* key, int64_t& field) {
  convert(key, field, [](const Json& j) { return j.is_number_integer(); });
}

template <typename Json>
void BasicReader<Json>::Read(const char* key, bool& field) {
  convert(key, field, [](const Json& j) { return j.is_boolean(); });
}

template <typename Json>
void BasicReader<Json>::Read(const char* key, double& field) {
  // Accepts integers too: 7 is read as 7.0.
  convert(key, field, [](const Json& j) { return j.is_number(); });
}

template <typename Json>
void BasicReader<Json>::Read(const char* key, std::vector<std::string>& field) {
  convert(key, field, [](const Json& j) { return j.is_array() && StringsOnly(j); });
}

template <typename Json>
void BasicReader<Json>::Read(const char* key, std::map<std::string, std::string>& field) {
  convert(key, field, [](const Json& j) { return j.is_object() && StringsOnly(j); });
}

template <typename Json>
void BasicReader<Json>::Read(const char* key, Json& field) {
  if (const Json* value = find(key, [](const Json&) { return true; })) field = *value;
}

template <typename Json>
void BasicReader<Json>::ReadTime(const char* key, std::optional<text::TimePoint>& field) {
  std::string written;
  Read(key, written);
  // Still empty when the member is absent, null, an empty string or, leniently, not a string; none
  // of these touches the field.
  if (written.empty() || err_) return;
  auto parsed = text::ParseRFC3339(written);
  if (!parsed) return fail(key, parsed.error().Message());
  field = *parsed;
}

// Applies in both modes and stops at the first unknown member. With noun "key" and where
// "hook_attributes.", a member "secret" gives: unknown key "hook_attributes.secret".
template <typename Json>
void BasicReader<Json>::OnlyKeys(std::initializer_list<std::string_view> known,
                                 std::string_view where) {
  if (err_ || !object_.is_object()) return;
  for (const auto& [key, value] : object_.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      err_ = Errorf("unknown {} {}", noun_, text::Quote(std::string(where) + key));
      return;
    }
  }
}

template <typename Json>
Status BasicReader<Json>::Done() const {
  if (err_) return Fail(err_);
  return Ok();
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations named here; a further JSON type needs its own line.
template class BasicReader<nlohmann::json>;
template class BasicReader<nlohmann::ordered_json>;

Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(Errorf("{}", text::JSONSyntaxError(text, e.byte)));
  }
}

}  // namespace stw::jsonfields

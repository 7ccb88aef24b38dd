// Decoding of repository listings with a streaming parser: listings are the
// bulk of what a run reads, and only a few fields of each entry matter.
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/githubapi/githubapi.h"
#include "platform/githubapi/repository_fields.h"
#include "platform/text/json_errors.h"

namespace stw::githubapi {
namespace {

using json = nlohmann::json;

// Fills repositories straight from parser events, without building a document tree. The position
// is tracked by depth_, the number of open objects and arrays, and three optional depths mark the
// list, the current repository and its owner. In a top-level array the list is at depth 1, a
// repository's keys at 2 and its owner's at 3; under a "repositories" key each is one deeper.
// Values at other depths, such as the entries of a nested array, are passed over.
class ListingReader : public nlohmann::json_sax<json> {
 public:
  // Keeps a reference to out and a view of body, so both must outlive the reader.
  ListingReader(std::string_view body, std::vector<Repository>& out) : repos(out), body_(body) {}

  // Where the repositories are: the top-level array, or the "repositories"
  // array of a top-level object.
  std::vector<Repository>& repos;
  // Set by the callback that stops the parse, since returning false ends it.
  std::optional<std::string> failure;
  bool found_array = false;
  bool top_is_object = false;

  bool null() override { return Value(Kind::kNull); }
  bool boolean(bool v) override {
    value_.boolean = v;
    return Value(Kind::kBool);
  }
  bool number_integer(number_integer_t v) override {
    value_.integer = v;
    return Value(Kind::kInt);
  }
  bool number_unsigned(number_unsigned_t v) override {
    value_.integer = static_cast<int64_t>(v);
    return Value(Kind::kInt);
  }
  bool number_float(number_float_t, const string_t&) override { return Value(Kind::kFloat); }
  bool string(string_t& v) override {
    // Copied, not taken (keys too): the parser's buffer keeps its room for
    // the next string, and a field that keeps the text takes it from here.
    value_.text.assign(v);
    return Value(Kind::kString);
  }
  bool binary(binary_t&) override { return Value(Kind::kOther); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    // The entry is added before its fields are read, so a failure midway leaves a partly filled
    // one for AppendRepositoryList to remove.
    if (InListArray()) {
      repos.emplace_back();
      repo_depth_ = depth_ + 1;
    } else if (repo_depth_ && depth_ == *repo_depth_ && key_ == "owner") {
      owner_depth_ = depth_ + 1;
    }
    ++depth_;
    key_.clear();
    return true;
  }
  bool key(string_t& k) override {
    key_.assign(k);
    return true;
  }
  bool end_object() override {
    // Once depth_ is lowered, the object just closed had its keys at depth_ + 1; a mark with that
    // value belongs to it and is cleared.
    --depth_;
    if (repo_depth_ && depth_ + 1 == *repo_depth_) repo_depth_.reset();
    if (owner_depth_ && depth_ + 1 == *owner_depth_) owner_depth_.reset();
    key_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    if (InListArray()) return Fail("a repository is not a JSON object");
    // "repositories" counts only as a key of the top-level object; the same key deeper down does
    // not start a list.
    if ((depth_ == 0) || (depth_ == 1 && top_is_object && key_ == "repositories")) {
      list_depth_ = depth_ + 1;
      found_array = true;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (list_depth_ && depth_ + 1 == *list_depth_) list_depth_.reset();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    failure = text::JSONSyntaxError(body_, position);
    return false;
  }

 private:
  using Kind = Scalar::Kind;

  // True only directly inside the list, where nothing but an object may appear.
  bool InListArray() const { return list_depth_ && depth_ == *list_depth_; }

  bool Fail(std::string message) {
    failure = std::move(message);
    return false;
  }

  // The callbacks store their payload in value_ first, and the kind set here tells the setters
  // which member is current; the others may be left from earlier values.
  bool Value(Kind kind) {
    if (InListArray()) return Fail("a repository is not a JSON object");
    value_.kind = kind;
    std::optional<std::string> problem;
    // Both marks are set while inside an owner, but their depths differ, so a value goes to one of
    // them at most.
    if (owner_depth_ && depth_ == *owner_depth_) {
      problem = SetOwnerField(repos.back().Owner, key_, value_);
    } else if (repo_depth_ && depth_ == *repo_depth_) {
      problem = SetRepositoryField(repos.back(), key_, value_);
    }
    return problem ? Fail(std::move(*problem)) : true;
  }

  std::string_view body_;
  size_t depth_ = 0;
  std::optional<size_t> list_depth_, repo_depth_, owner_depth_;
  std::string key_;
  Scalar value_;
};

}  // namespace

namespace {

Status DecodeInto(std::string_view body, std::vector<Repository>& out) {
  ListingReader reader(body, out);
  const bool parsed = json::sax_parse(body, &reader);
  // Checked before parsed, because a callback that stops the parse also makes it return false, and
  // its message says more.
  if (reader.failure) return Fail(Errorf("{}", *reader.failure));
  if (!parsed) return Fail(Errorf("invalid JSON"));
  // Valid JSON without a list is an error, while an empty list is found and succeeds with nothing
  // added.
  if (!reader.found_array) {
    if (reader.top_is_object) return Fail(Errorf("response object has no \"repositories\" array"));
    return Fail(Errorf("expected a JSON array of repositories"));
  }
  return Ok();
}

}  // namespace

// Adds to what out already holds, so the pages of a listing can be gathered in one vector. On
// failure the entries of this body are dropped again and the earlier ones remain.
Status AppendRepositoryList(std::string_view body, std::vector<Repository>& out) {
  const size_t before = out.size();
  Status decoded = DecodeInto(body, out);
  if (!decoded) out.resize(before);
  return decoded;
}

}  // namespace stw::githubapi

// Decoding of repository listings with a streaming parser: listings are the
// bulk of what a run reads, and only a few fields of each entry matter.
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/githubapi/githubapi.h"
#include "platform/text/json_errors.h"
#include "platform/text/rfc3339.h"

namespace stw::githubapi {
namespace {

using json = nlohmann::json;

class ListingReader : public nlohmann::json_sax<json> {
 public:
  explicit ListingReader(std::string_view body) : body_(body) {}

  // Where the repositories are: the top-level array, or the "repositories"
  // array of a top-level object.
  std::vector<Repository> repos;
  std::optional<std::string> failure;
  bool found_array = false;
  bool top_is_object = false;

  bool null() override { return Value(Kind::kNull); }
  bool boolean(bool v) override {
    bool_ = v;
    return Value(Kind::kBool);
  }
  bool number_integer(number_integer_t v) override {
    int_ = v;
    return Value(Kind::kInt);
  }
  bool number_unsigned(number_unsigned_t v) override {
    int_ = static_cast<int64_t>(v);
    return Value(Kind::kInt);
  }
  bool number_float(number_float_t, const string_t&) override { return Value(Kind::kFloat); }
  bool string(string_t& v) override {
    str_ = std::move(v);
    return Value(Kind::kString);
  }
  bool binary(binary_t&) override { return Value(Kind::kOther); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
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
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    if (repo_depth_ && depth_ + 1 == *repo_depth_) repo_depth_.reset();
    if (owner_depth_ && depth_ + 1 == *owner_depth_) owner_depth_.reset();
    key_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    if (InListArray()) return Fail("a repository is not a JSON object");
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
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kOther };

  bool InListArray() const { return list_depth_ && depth_ == *list_depth_; }

  bool Fail(std::string message) {
    failure = std::move(message);
    return false;
  }

  bool Value(Kind kind) {
    if (InListArray()) return Fail("a repository is not a JSON object");
    if (owner_depth_ && depth_ == *owner_depth_) {
      Owner& owner = repos.back().Owner;
      if (key_ == "login") return Text(kind, owner.Login);
      if (key_ == "type") return Text(kind, owner.Type);
      return true;
    }
    if (!repo_depth_ || depth_ != *repo_depth_) return true;
    Repository& r = repos.back();
    if (key_ == "id") return Integer(kind, r.ID);
    if (key_ == "full_name") return Text(kind, r.FullName);
    if (key_ == "name") return Text(kind, r.Name);
    if (key_ == "private") return Boolean(kind, r.Private);
    if (key_ == "visibility") return Text(kind, r.Visibility);
    if (key_ == "fork") return Boolean(kind, r.Fork);
    if (key_ == "archived") return Boolean(kind, r.Archived);
    if (key_ == "disabled") return Boolean(kind, r.Disabled);
    if (key_ == "size") return Integer(kind, r.Size);
    if (key_ == "default_branch") return Text(kind, r.DefaultBranch);
    if (key_ == "clone_url") return Text(kind, r.CloneURL);
    if (key_ == "ssh_url") return Text(kind, r.SSHURL);
    if (key_ == "html_url") return Text(kind, r.HTMLURL);
    if (key_ == "pushed_at") {
      if (kind == Kind::kNull) return true;
      if (kind != Kind::kString) return Fail("repository field \"pushed_at\" must be a string");
      if (str_.empty()) return true;
      auto t = text::ParseRFC3339(str_);
      if (!t) return Fail(t.error().Message());
      r.PushedAt = *t;
    }
    return true;
  }

  bool Text(Kind kind, std::string& target) {
    if (kind == Kind::kNull) return true;
    if (kind != Kind::kString) return Fail("repository field \"" + key_ + "\" must be a string");
    target = std::move(str_);
    return true;
  }
  bool Integer(Kind kind, int64_t& target) {
    if (kind == Kind::kNull) return true;
    if (kind != Kind::kInt) return Fail("repository field \"" + key_ + "\" must be a whole number");
    target = int_;
    return true;
  }
  bool Boolean(Kind kind, bool& target) {
    if (kind == Kind::kNull) return true;
    if (kind != Kind::kBool) return Fail("repository field \"" + key_ + "\" must be true or false");
    target = bool_;
    return true;
  }

  std::string_view body_;
  size_t depth_ = 0;
  std::optional<size_t> list_depth_, repo_depth_, owner_depth_;
  std::string key_;
  std::string str_;
  int64_t int_ = 0;
  bool bool_ = false;
};

}  // namespace

Result<std::vector<Repository>> DecodeRepositoryList(std::string_view body) {
  ListingReader reader(body);
  const bool parsed = json::sax_parse(body, &reader);
  if (reader.failure) return Fail(Errorf("{}", *reader.failure));
  if (!parsed) return Fail(Errorf("invalid JSON"));
  if (!reader.found_array) {
    if (reader.top_is_object) return Fail(Errorf("response object has no \"repositories\" array"));
    return Fail(Errorf("expected a JSON array of repositories"));
  }
  return std::move(reader.repos);
}

}  // namespace stw::githubapi

#include "tools/fakehub/recording.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/text/json_unicode.h"
#include "platform/text/strings.h"

namespace stw::fakehub {
namespace {

using json = nlohmann::ordered_json;

// The headers a check of the request or the answer reads; the rest (and
// Authorization above all) stays out of the file.
constexpr const char* kRequestHeaders[] = {"Accept", "X-GitHub-Api-Version", "If-None-Match",
                                           "Content-Type"};
constexpr const char* kAnswerHeaders[] = {"Content-Type", "Location",    "Link",
                                          "ETag",         "Retry-After", "X-RateLimit-Remaining"};

std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream raw;
  raw << in.rdbuf();
  std::string line = raw.str();
  std::ranges::replace(line, '\0', ' ');
  return std::string(text::TrimSpace(line));
}

// A JSON body as JSON; anything else as its text (binary content is not a
// REST answer's and is left out).
json Body(const std::string& content_type, const std::string& body) {
  if (body.empty()) return nullptr;
  if (content_type.find("json") != std::string::npos) {
    // GitHub's text may hold what is not Unicode (half a surrogate pair):
    // the shape is what is checked, so that is recorded as U+FFFD.
    json parsed = json::parse(text::ReplaceInvalidUnicodeInJSON(body), nullptr, false);
    if (!parsed.is_discarded()) return json{{"json", std::move(parsed)}};
  }
  if (content_type.starts_with("text/") || content_type.find("json") != std::string::npos)
    return json{{"text", body}};
  return json{{"bytes", body.size()}};
}

template <typename Message, size_t N>
json Headers(const Message& message, const char* const (&names)[N]) {
  json out = json::object();
  for (const char* name : names) {
    if (message.has_header(name)) out[text::ToLower(name)] = message.get_header_value(name);
  }
  return out;
}

}  // namespace

Recording::Recording(const std::string& dir, int port) {
  static std::atomic<int> opened{0};
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/fakehub-" + std::to_string(getpid()) + "-" +
                           std::to_string(port) + "-" + std::to_string(++opened) + ".jsonl";
  out_.open(file, std::ios::app);
  if (!out_) throw std::runtime_error("fakehub: cannot write the recording " + file);
  out_ << json{{"process", CommandLine()}}.dump() << "\n" << std::flush;
}

void Recording::Add(const httplib::Request& req, const httplib::Response& res, bool scripted) {
  json query = json::array();
  for (const auto& [name, value] : req.params) query.push_back({name, value});
  const int status = res.status > 0 ? res.status : 200;
  json line{{"method", req.method},
            {"path", req.path},
            {"query", std::move(query)},
            {"headers", Headers(req, kRequestHeaders)},
            {"request_body", Body(req.get_header_value("Content-Type"), req.body)},
            {"status", status},
            {"answer_headers", Headers(res, kAnswerHeaders)},
            {"body", Body(res.get_header_value("Content-Type"), res.body)},
            {"scripted", scripted}};
  std::lock_guard lock(mu_);
  // Flushed per line: a test that dies still leaves what it sent.
  out_ << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
}

}  // namespace stw::fakehub

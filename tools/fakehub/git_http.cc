// git's smart HTTP protocol, served by running git http-backend as a CGI
// program over the bare repositories.
#include <httplib.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/crypto.h"
#include "platform/gitexec/gitexec.h"
#include "platform/process/process.h"
#include "platform/text/strings.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {
namespace {

namespace fs = std::filesystem;

// Holds a request body in a file for the CGI program's standard input.
class BodyFile {
 public:
  // mkstemp fills in the XXXXXX and creates the file, which stays until the destructor unlinks it.
  // The object must therefore outlive the process that reads it by path.
  explicit BodyFile(const std::string& body) {
    std::string pattern = (fs::temp_directory_path() / "fakehub-body-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("fakehub: cannot store a request body");
    path_ = pattern;
    // write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
    for (size_t done = 0; done < body.size();) {
      const ssize_t n = write(fd, body.data() + done, body.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  ~BodyFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Asks git once, on first use, and keeps the answer for the life of the process. The trimming
// matters because git ends the path with a newline.
std::string GitExecPath() {
  static const std::string path = [] {
    auto [result, err] = gitexec::Runner{}.Run(Background(), "", {"--exec-path"});
    return err ? std::string("/usr/lib/git-core") : std::string(text::TrimSpace(result.Stdout));
  }();
  return path;
}

}  // namespace

// Encodes each live token as git would send it, as the password of user x-access-token, and
// compares whole headers, so nothing has to be decoded. The caller holds state.mu.
bool GitAuthorized(const FakeHub::State& state, const std::string& authorization) {
  for (const auto& [token, user] : state.tokens) {
    if (Live(state, token) &&
        authorization == "Basic " + crypto::Base64Encode("x-access-token:" + token))
      return true;
  }
  return false;
}

// Decides under the lock whether the repository exists (404) and may be read (401), then runs the
// backend without it, so a long clone does not hold up other requests.
void FakeHub::HandleGit(const httplib::Request& req, httplib::Response& res) {
  std::string owner, name;
  if (!RE2::PartialMatch(req.path, R"(^/([^/]+)/([^/]+)\.git/)", &owner, &name)) {
    res.status = 404;
    return;
  }
  // A wiki is served from beside its repository while it has pages.
  const bool wiki = name.size() > 5 && name.ends_with(".wiki");
  // For /sample/repo-0001.wiki.git/info/refs the name repo-0001.wiki has 14 characters and is cut
  // to repo-0001, the key of the repository that owns the wiki.
  if (wiki) name.resize(name.size() - 5);
  bool allowed;
  if (owner == kGistRoot) {
    std::lock_guard lock(state_->mu);
    const auto it = state_->gists.find(name);
    if (it == state_->gists.end() || wiki) {
      res.status = 404;
      res.set_content("Repository not found.\n", "text/plain");
      return;
    }
    allowed = it->second.is_public || GitAuthorized(*state_, req.get_header_value("Authorization"));
  } else {
    std::lock_guard lock(state_->mu);
    const auto it = state_->repos.find(Lower(owner + "/" + name));
    if (it == state_->repos.end() || !it->second.has_git ||
        (wiki && !(it->second.has_wiki && it->second.wiki))) {
      res.status = 404;
      res.set_content("Repository not found.\n", "text/plain");
      return;
    }
    const std::string auth = req.get_header_value("Authorization");
    // A required header takes the place of the token check and covers public repositories too; a
    // live token alone is then not enough.
    if (!state_->git_authorization.empty()) {
      allowed = auth == state_->git_authorization;
    } else if (it->second.is_private) {
      allowed = GitAuthorized(*state_, auth);
    } else {
      allowed = true;
    }
  }
  if (!allowed) {
    // The challenge header makes git try again with credentials if it has any.
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"fakehub\"");
    res.set_content("Authentication failed\n", "text/plain");
    return;
  }

  BodyFile body(req.body);
  process::Options cgi;
  cgi.path = GitExecPath() + "/git-http-backend";
  cgi.stdin_path = body.path();
  // Inherited GIT_ variables such as GIT_DIR could point the backend at another repository; the
  // rest, PATH among them, is kept.
  for (auto& entry : process::InheritedEnvironment()) {
    if (!entry.starts_with("GIT_")) cgi.env.push_back(std::move(entry));
  }
  std::string query;
  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
  // GIT_HTTP_EXPORT_ALL serves repositories that have no git-daemon-export-ok file, and
  // REMOTE_USER is what makes http-backend accept pushes by default. The two config settings keep
  // the machine's own git configuration out.
  cgi.env.insert(cgi.env.end(),
                 {"GIT_PROJECT_ROOT=" + root_, "GIT_HTTP_EXPORT_ALL=1", "PATH_INFO=" + req.path,
                  "QUERY_STRING=" + query, "REQUEST_METHOD=" + req.method,
                  "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
                  "CONTENT_LENGTH=" + std::to_string(req.body.size()), "REMOTE_USER=fakehub",
                  "REMOTE_ADDR=127.0.0.1", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                  "GIT_COMMITTER_NAME=fakehub", "GIT_COMMITTER_EMAIL=fakehub@example.com"});
  // Carries the client's wish for a newer protocol, such as version=2; without it the backend
  // would answer in the oldest one.
  if (const std::string protocol = req.get_header_value("Git-Protocol"); !protocol.empty()) {
    cgi.env.push_back("GIT_PROTOCOL=" + protocol);
  }
  std::string out;
  cgi.on_stdout = [&out](std::string_view s) { out += s; };
  const process::Outcome outcome = process::Run(Background(), cgi);
  // The output is collected in full before anything is answered, so a failure can still become a
  // 500.
  if (outcome.start_error || outcome.exit_code != 0 || out.empty()) {
    res.status = 500;
    res.set_content("git http-backend failed\n", "text/plain");
    return;
  }
  // CGI output: headers, a blank line, the body; "Status:" carries the code.
  const size_t split =
      out.find("\r\n\r\n") != std::string::npos ? out.find("\r\n\r\n") : out.find("\n\n");
  // Skips the separator itself, four characters for CRLF line ends and two for bare LF; without a
  // separator the body is empty.
  const size_t body_start =
      split == std::string::npos ? out.size() : split + (out[split] == '\r' ? 4 : 2);
  // A CGI program names a status only when it is not 200. From "404 Not Found" the first three
  // characters are parsed, and an unreadable code becomes 500.
  res.status = 200;
  std::string content_type = "application/octet-stream";
  for (const auto& line : text::Split(out.substr(0, split), '\n')) {
    const std::string_view l = text::TrimSpace(line);
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = Lower(l.substr(0, colon));
    const std::string value(text::TrimSpace(l.substr(colon + 1)));
    if (key == "status") {
      res.status = static_cast<int>(text::ParseDecimal(value.substr(0, 3)).value_or(500));
    } else if (key == "content-type") {
      // Held back for set_content below, which sets the type together with the body.
      content_type = value;
    } else {
      res.set_header(std::string(l.substr(0, colon)), value);
    }
  }
  res.set_content(out.substr(body_start), content_type);
}

}  // namespace stw::fakehub

// GitHub's app-manifest flow: the new-app form that receives a manifest and
// sends the browser back with a code, and the conversion of that code into
// the app's credentials.
#include <httplib.h>
#include <re2/re2.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/text/strings.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakehub/objects.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kUser = "octo";

// Permissions GitHub offers read access to that a backup may ask for: the
// repository permissions of what it archives, and the account permission
// for stars. Gists have none short of write.
const std::set<std::string> kReadable = {"contents", "issues", "metadata", "pull_requests",
                                         "starring"};

void Text(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

// What the worker's manifest must be: read-only, no webhook, sent back to
// its own loopback server.
std::string ManifestProblem(const json& m) {
  if (!m.is_object()) return "the manifest is not a JSON object";
  if (m.value("name", "").empty()) return "the manifest has no name";
  if (!m.value("redirect_url", "").starts_with("http://127.0.0.1:"))
    return "redirect_url is not a loopback address with a port";
  const json permissions = m.value("default_permissions", json::object());
  if (!permissions.is_object() || !permissions.contains("contents") ||
      !permissions.contains("metadata"))
    return "the permissions do not include contents and metadata";
  for (const auto& [name, access] : permissions.items()) {
    if (access != "read") return "the permission " + name + " is not read-only";
    if (!kReadable.contains(name)) return "GitHub has no read-only permission " + name;
  }
  if (m.value("hook_attributes", json::object()).value("active", true))
    return "the webhook is active";
  return "";
}

std::string Slug(const std::string& name) {
  std::string slug;
  for (const char c : text::ToLower(name))
    slug += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return slug;
}

}  // namespace

std::vector<FakeHub::CreatedApp> FakeHub::CreatedApps() const {
  std::lock_guard lock(state_->mu);
  return state_->created_apps;
}

void FakeHub::HandleAppManifest(const httplib::Request& req, httplib::Response& res) {
  std::string org, code;
  if (req.path == "/settings/apps/new" ||
      RE2::FullMatch(req.path, R"(/organizations/([^/]+)/settings/apps/new)", &org)) {
    if (req.method != "POST") return Text(res, 405, "post the manifest");
    const std::string state = req.get_param_value("state");
    const json manifest = json::parse(req.get_param_value("manifest"), nullptr, false);
    if (const std::string problem = ManifestProblem(manifest); !problem.empty())
      return Text(res, 422, problem);
    CreatedApp app;
    app.owner = org.empty() ? kUser : org;
    app.name = manifest["name"].get<std::string>();
    app.slug = Slug(app.name);
    app.redirect_url = manifest["redirect_url"].get<std::string>();
    const std::string one_time = crypto::RandomHex(10);
    {
      std::lock_guard lock(state_->mu);
      state_->manifest_codes[one_time] = {
          app, org.empty() ? "User" : "Organization",
          manifest["default_permissions"].get<std::map<std::string, std::string>>(), false};
    }
    // The person confirms at once.
    res.status = 302;
    res.set_header("Location", app.redirect_url + "?code=" + one_time + "&state=" + state);
    return;
  }
  if (!RE2::FullMatch(req.path, R"(/app-manifests/([^/]+)/conversions)", &code) ||
      req.method != "POST") {
    return Text(res, 404, "not found");
  }
  std::lock_guard lock(state_->mu);
  const auto it = state_->manifest_codes.find(code);
  if (it == state_->manifest_codes.end() || it->second.used) {
    res.status = 404;
    res.set_content(
        R"({"message":"Not Found","documentation_url":"https://docs.example.com/rest"})",
        "application/json");
    return;
  }
  it->second.used = true;
  CreatedApp& app = it->second.app;
  app.client_id = "Iv1." + crypto::RandomHex(8);
  const std::string secret = crypto::RandomHex(20);
  state_->apps[app.client_id] = OAuthApp{.client_id = app.client_id, .client_secret = secret};
  state_->created_apps.push_back(app);
  const json answer = {
      {"id", ++state_->next_id},
      {"slug", app.slug},
      {"node_id", "A_" + crypto::RandomHex(6)},
      {"owner", UserJSON(URL(), app.owner, AccountID(app.owner), it->second.owner_type)},
      {"name", app.name},
      {"description", nullptr},
      {"external_url", URL()},
      {"created_at", Stamp(0)},
      {"updated_at", Stamp(0)},
      {"events", json::array()},
      {"html_url", URL() + "/apps/" + app.slug},
      {"client_id", app.client_id},
      {"client_secret", secret},
      {"webhook_secret", "whsec-" + crypto::RandomHex(10)},
      {"pem",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIfakekeymaterial\n-----END RSA PRIVATE KEY-----\n"},
      // GitHub grants what the manifest asked for.
      {"permissions", it->second.permissions}};
  res.status = 201;
  res.set_content(answer.dump(), "application/json; charset=utf-8");
}

}  // namespace stw::fakehub

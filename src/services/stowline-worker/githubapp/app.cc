#include "services/stowline-worker/githubapp/app.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "platform/files/fd.h"
#include "platform/files/private_file.h"
#include "platform/jsonfields/fields.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"

namespace stw::githubapp {
namespace {

using json = nlohmann::ordered_json;

std::string Path(const std::string& dir) { return dir + "/" + std::string(kFileName); }

}  // namespace

Status App::Save(const std::string& dir) const {
  const json document = {{"id", ID},
                         {"slug", Slug},
                         {"name", Name},
                         {"owner", {{"login", Owner.Login}, {"type", Owner.Type}}},
                         {"client_id", ClientID},
                         {"client_secret", ClientSecret},
                         {"html_url", HTMLURL},
                         {"permissions", Permissions}};
  // Bytes that are not UTF-8 (from a name) become U+FFFD rather than fail.
  return files::WritePrivateFile(
      Path(dir), document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

Result<App> ParseApp(std::string_view text) {
  STW_ASSIGN_OR_RETURN(const nlohmann::json document, jsonfields::Parse(text));
  if (!document.is_object()) return Fail(Errorf("the app is not a JSON object"));
  jsonfields::Reader r(document, jsonfields::Mode::kStrict);
  App app;
  r.Read("id", app.ID);
  r.Read("slug", app.Slug);
  r.Read("name", app.Name);
  if (const auto owner = document.find("owner"); owner != document.end() && owner->is_object()) {
    jsonfields::Reader o(*owner, jsonfields::Mode::kStrict);
    o.Read("login", app.Owner.Login);
    o.Read("type", app.Owner.Type);
    STW_TRY(o.Done());
  }
  r.Read("client_id", app.ClientID);
  r.Read("client_secret", app.ClientSecret);
  r.Read("html_url", app.HTMLURL);
  r.Read("permissions", app.Permissions);
  STW_TRY(r.Done());
  return app;
}

Result<App> Load(const std::string& dir) {
  const std::string path = Path(dir);
  STW_ASSIGN_OR_RETURN(const files::UniqueFd fd, files::Open(path, O_RDONLY));
  STW_ASSIGN_OR_RETURN(const std::string text, files::ReadAll(fd.get(), path));
  auto app = ParseApp(text);
  if (!app)
    return Fail(Errorf("githubapp: {} is not valid JSON ({})", path, app.error().Message()));
  return app;
}

std::string App::InstallURL(std::string_view server) const {
  return text::WithoutTrailingSlash(server) + "/apps/" + url::PathEscape(Slug) +
         "/installations/new";
}

std::string App::SettingsURL(std::string_view server) const {
  const std::string base = text::WithoutTrailingSlash(server);
  if (Owner.Type == "Organization") {
    return base + "/organizations/" + url::PathEscape(Owner.Login) + "/settings/apps/" +
           url::PathEscape(Slug);
  }
  return base + "/settings/apps/" + url::PathEscape(Slug);
}

}  // namespace stw::githubapp

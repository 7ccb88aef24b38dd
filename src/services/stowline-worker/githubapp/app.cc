#include "services/stowline-worker/githubapp/app.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "platform/files/fd.h"
#include "platform/files/private_file.h"
#include "platform/text/json_errors.h"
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
                         {"html_url", HTMLURL}};
  // Bytes that are not UTF-8 (from a name) become U+FFFD rather than fail.
  return files::WritePrivateFile(
      Path(dir), document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

Result<App> ParseApp(std::string_view text) {
  try {
    const json document = json::parse(text);
    App app;
    app.ID = document.value("id", int64_t{0});
    app.Slug = document.value("slug", "");
    app.Name = document.value("name", "");
    if (const auto owner = document.find("owner"); owner != document.end() && owner->is_object()) {
      app.Owner.Login = owner->value("login", "");
      app.Owner.Type = owner->value("type", "");
    }
    app.ClientID = document.value("client_id", "");
    app.ClientSecret = document.value("client_secret", "");
    app.HTMLURL = document.value("html_url", "");
    return app;
  } catch (const json::parse_error& e) {
    return Fail(Errorf("{}", text::JSONSyntaxError(text, e.byte)));
  } catch (const json::exception& e) {
    return Fail(Errorf("{}", text::WithoutJSONTag(e.what())));
  }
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

#include "services/stowline-worker/githubapp/creator.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/loopback/loopback.h"
#include "platform/text/html.h"
#include "platform/text/http_status.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"
#include "services/stowline-worker/browserflow/round_trip.h"
#include "services/stowline-worker/cli/lines.h"
#include "services/stowline-worker/githubapp/manifest.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::githubapp {
namespace {

constexpr size_t kStateBytes = 32;
constexpr int64_t kMaxAnswer = 1 << 20;

// The page that posts the manifest to GitHub at once (or on a click when
// scripts are off).
std::string renderForm(std::string_view action, std::string_view manifest) {
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head><meta charset=\"utf-8\"><title>Create the GitHub App</title></head>\n"
      "<body>\n"
      "<p>Sending the app manifest to GitHub...</p>\n"
      "<form id=\"manifest\" action=\"{}\" method=\"post\">\n"
      "<input type=\"hidden\" name=\"manifest\" value=\"{}\">\n"
      "<noscript><button type=\"submit\">Continue to GitHub</button></noscript>\n"
      "</form>\n"
      "<script>document.getElementById(\"manifest\").submit();</script>\n"
      "</body>\n"
      "</html>\n",
      text::EscapeHTML(action), text::EscapeHTML(manifest));
}

// The "message" member of an error answer, or empty.
std::string MessageOf(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return "";
  const auto it = parsed.find("message");
  return it != parsed.end() && it->is_string() ? it->get<std::string>() : "";
}

// What the flow shares with the server's threads; a request still being
// answered when Create returns keeps it alive.
struct Flow {
  explicit Flow(Context context) : ctx(std::move(context)) {}

  Context ctx;
  std::string state;
  std::string api_url;
  std::shared_ptr<http::Client> client;
  std::string dir;
  std::mutex mu;         // guards claimed
  bool claimed = false;  // a callback with the right state arrived

  Result<App> convert(const std::string& code) const {
    http::Request request;
    request.method = "POST";
    request.url = api_url + "/app-manifests/" + url::PathEscape(code) + "/conversions";
    request.headers = {{"Accept", "application/vnd.github+json"},
                       {"X-GitHub-Api-Version", "2022-11-28"},
                       {"User-Agent", std::string(githubapi::kDefaultUserAgent)}};
    request.max_body = kMaxAnswer;
    auto answer = client->Do(ctx, request);
    if (!answer) return Fail(Errorf("convert the manifest code: {}", answer.error()));
    if (answer->status != 201) {
      return Fail(Errorf("convert the manifest code: GitHub answered {} {} {}", answer->status,
                         text::StatusText(answer->status), MessageOf(answer->body)));
    }
    auto app = ParseApp(answer->body);
    if (!app)
      return Fail(Errorf("convert the manifest code: GitHub's answer is not the expected JSON"));
    if (app->ClientID.empty() || app->Slug.empty())
      return Fail(Errorf("convert the manifest code: GitHub's answer has no client_id or slug"));
    return app;
  }

  void callback(const loopback::Request& req, loopback::Response& res,
                browserflow::Answer<App>& answer) {
    if (!crypto::EqualConstantTime(req.Param("state"), state)) {
      return browserflow::MessagePage(
          res, 400,
          "The request does not belong to this setup (state mismatch). Nothing was saved.");
    }
    const std::string code = req.Param("code");
    if (code.empty())
      return browserflow::MessagePage(res, 400, "GitHub sent no code. Nothing was saved.");
    {
      // A reload while the first is converted carries the same code: only
      // the first callback decides what is saved and reported.
      std::lock_guard lock(mu);
      if (std::exchange(claimed, true)) {
        return browserflow::MessagePage(
            res, 409,
            "This registration was already answered. Return to the terminal; you can close this tab.");
      }
    }
    auto app = convert(code);
    if (app && !dir.empty()) {
      if (auto saved = app->Save(dir); !saved) {
        app = Fail(Errorf(
            "the app {} was created ({}) but its credentials could not be saved: {}; generate a new client secret in its settings",
            app->Slug, app->HTMLURL, saved.error()));
      }
    }
    if (!app) {
      browserflow::MessagePage(res, 502,
                               "Creating the GitHub App failed: " + app.error().Message());
    } else {
      browserflow::MessagePage(
          res, 200,
          "The GitHub App " + app->Name +
              " was created. Return to the terminal for the next steps; you can close this tab.");
    }
    answer.Deliver(std::move(app));
  }
};

}  // namespace

Result<App> Creator::Create(const Context& ctx) const {
  STW_ASSIGN_OR_RETURN(Manifest manifest, DefaultManifest());
  if (!Name.empty()) manifest.Name = Name;
  STW_ASSIGN_OR_RETURN(const std::string random, crypto::RandomBytes(kStateBytes));

  auto flow = std::make_shared<Flow>(ctx);
  flow->state = crypto::Base64URLEncode(random);
  flow->api_url = text::WithoutTrailingSlash(APIURL.empty() ? settings::kDefaultAPIURL : APIURL);
  flow->client = HTTPClient ? HTTPClient : http::NewClient();
  flow->dir = Dir;

  auto answer = std::make_shared<browserflow::Answer<App>>(*Out);
  STW_ASSIGN_OR_RETURN(browserflow::RoundTrip<App> trip,
                       browserflow::RoundTrip<App>::Listen(
                           "registration", answer,
                           [flow, answer](const loopback::Request& req, loopback::Response& res) {
                             if (req.method == "GET" && req.path == "/created") {
                               flow->callback(req, res, *answer);
                             } else {
                               res.status = 404;
                               res.body = "not found";
                             }
                           }));

  manifest.RedirectURL = trip.URL("127.0.0.1", "/created");
  const std::string server_url =
      text::WithoutTrailingSlash(ServerURL.empty() ? settings::kDefaultServerURL : ServerURL);
  std::string action = server_url + "/settings/apps/new";
  if (!Org.empty())
    action = server_url + "/organizations/" + url::PathEscape(Org) + "/settings/apps/new";
  action += "?state=" + url::QueryEscape(flow->state);
  loopback::Response form;
  form.content_type = "text/html; charset=utf-8";
  form.body = renderForm(action, manifest.JSON());
  trip.SetStart(std::move(form));

  const std::string address = trip.StartURL("127.0.0.1");
  answer->Say(cli::Tag::kInfo, "Open {} in a browser to create the GitHub App {} for {}.", address,
              text::Quote(manifest.Name), Org.empty() ? "your account" : "the organization " + Org);
  answer->Say(
      cli::Tag::kInfo,
      "GitHub asks you to confirm (you can change the name there); this waits until you do.");
  Result<App> result =
      trip.OpenAndWait(ctx, Open, address, "open the address above yourself", "GitHub");
  if (result) {
    answer->Say(
        cli::Tag::kInfo,
        "The app's private key was not saved: the worker does not need it. If you ever do, generate one in the app's settings ({}).",
        result->SettingsURL(server_url));
  }
  return result;
}

}  // namespace stw::githubapp

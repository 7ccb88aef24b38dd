// Registers the backup GitHub App from its manifest: a page on the loopback
// server posts the manifest to GitHub, the person confirms there, GitHub
// sends the browser back with a one-time code, and the code becomes the
// app's credentials.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "platform/browser/browser.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/httpclient.h"
#include "services/stowline-worker/githubapp/app.h"

namespace stw::githubapp {

struct Creator {
  std::string ServerURL;                     // GitHub's web address; empty: the public one
  std::string APIURL;                        // GitHub's API address; empty: the public one
  std::shared_ptr<http::Client> HTTPClient;  // null: one with a 30-second time-out
  std::string Org;                           // empty: the person's own account
  std::string Name;                          // empty: the manifest's name
  std::string Dir;                           // where github-app.json goes; empty: saved nowhere
  browser::Opener Open;                      // null: the person opens the printed address
  std::ostream* Out = nullptr;               // progress lines

  // Waits until GitHub sent the browser back and the app is converted, or
  // the context ends ("waiting for GitHub: ...").
  Result<App> Create(const Context& ctx) const;
};

}  // namespace stw::githubapp

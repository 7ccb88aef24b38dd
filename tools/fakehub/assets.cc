// Release assets as GitHub serves them: the REST API's asset endpoint
// redirects a download to a signed address on its storage host, which
// takes no Authorization header, or (when set to) streams the content
// itself.
#include <httplib.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto/crypto.h"
#include "tools/fakehub/answers.h"
#include "tools/fakehub/fakehub.h"
#include "tools/fakehub/objects.h"
#include "tools/fakehub/state.h"

namespace stw::fakehub {
namespace {

namespace fs = std::filesystem;

fs::path AssetFile(const std::string& root, int64_t id) {
  return fs::path(root) / "release-assets" / std::to_string(id);
}

std::string Content(const std::string& root, int64_t id) {
  std::ifstream in(AssetFile(root, id), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The signature of an asset's media address; the state's lock is held.
std::string Signature(FakeHub::State& state, int64_t id) {
  if (state.asset_signing_key.empty()) state.asset_signing_key = crypto::RandomHex(16);
  return crypto::HexEncode(crypto::HmacSha256(state.asset_signing_key, std::to_string(id)));
}

}  // namespace

int64_t FakeHub::AddReleaseAsset(const std::string& owner, const std::string& name,
                                 int64_t release_id, const std::string& asset_name,
                                 const std::string& content) {
  std::lock_guard lock(state_->mu);
  const int64_t id = state_->next_id++;
  fs::create_directories(fs::path(root_) / "release-assets");
  std::ofstream(AssetFile(root_, id), std::ios::binary) << content;
  for (Release& release : state_->metadata[Lower(owner + "/" + name)].releases) {
    if (release.id != release_id) continue;
    release.assets.push_back({id, asset_name, static_cast<int64_t>(content.size()), Stamp(id),
                              "application/octet-stream"});
    return id;
  }
  throw std::runtime_error("fakehub: no release " + std::to_string(release_id));
}

void FakeHub::GenerateAssets(const std::string& owner, int count, int64_t bytes) {
  std::vector<std::string> names;
  int64_t release_id = 0;
  {
    std::lock_guard lock(state_->mu);
    release_id = state_->next_id++;
    for (const auto& [key, repo] : state_->repos) {
      if (Lower(repo.owner) != Lower(owner)) continue;
      names.push_back(repo.name);
      state_->metadata[key].releases.push_back({release_id, "v1.0.0", "First release", ""});
    }
  }
  for (const std::string& name : names) {
    for (int i = 1; i <= count; ++i) {
      AddReleaseAsset(owner, name, release_id, "build-" + std::to_string(i) + ".bin",
                      crypto::RandomBytes(static_cast<size_t>(bytes)).value());
    }
  }
}

void FakeHub::StreamAssets(bool streamed) {
  std::lock_guard lock(state_->mu);
  state_->stream_assets = streamed;
}

int FakeHub::AssetDownloads() const {
  std::lock_guard lock(state_->mu);
  return state_->asset_downloads;
}

void FakeHub::HandleAsset(const httplib::Request& req, httplib::Response& res,
                          const std::string& owner, const std::string& name,
                          const Metadata& metadata, int64_t id) {
  for (const Release& release : metadata.releases) {
    for (const Asset& asset : release.assets) {
      if (asset.id != id) continue;
      if (req.get_header_value("Accept") != "application/octet-stream") {
        return SendJSON(res, 200, AssetJSON(URL(), owner, name, release.tag, asset));
      }
      std::string signature;
      {
        std::lock_guard lock(state_->mu);
        if (state_->stream_assets) {
          ++state_->asset_downloads;
          res.status = 200;
          res.set_content(Content(root_, id), "application/octet-stream");
          return;
        }
        signature = Signature(*state_, id);
      }
      res.status = 302;
      res.set_header("Location",
                     URL() + "/release-media/" + std::to_string(id) + "?sig=" + signature);
      return;
    }
  }
  SendMessage(res, 404, "Not Found");
}

void FakeHub::HandleAssetMedia(const httplib::Request& req, httplib::Response& res) {
  std::string id_text;
  if (!RE2::FullMatch(req.path, R"(/release-media/(\d+))", &id_text)) {
    return SendMessage(res, 404, "Not Found");
  }
  const int64_t id = text::ParseDecimal(id_text).value_or(0);
  // Storage hosts refuse a second way of authenticating beside the signed
  // address; a client that forwards the API token is refused.
  if (req.has_header("Authorization")) {
    res.status = 400;
    res.set_content("Only one auth mechanism allowed", "text/plain");
    return;
  }
  {
    std::lock_guard lock(state_->mu);
    if (req.get_param_value("sig") != Signature(*state_, id) || !fs::exists(AssetFile(root_, id))) {
      res.status = 403;
      res.set_content("Request has expired or its signature does not match", "text/plain");
      return;
    }
    ++state_->asset_downloads;
  }
  res.status = 200;
  res.set_content(Content(root_, id), "application/octet-stream");
}

}  // namespace stw::fakehub

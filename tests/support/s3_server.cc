#include "tests/support/s3_server.h"

#include <filesystem>
#include <stdexcept>

#include "platform/process/process.h"
#include "platform/text/strings.h"

namespace stw::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

S3Server::S3Server(Kind kind, const std::string& dir, const std::vector<std::string>& buckets)
    : run_(WithCancel(Background())) {
  const std::string servers = STW_S3SERVERS_DIR;
  if (!fs::exists(fs::path(servers) / "node_modules")) {
    throw std::runtime_error("the S3 test servers are not installed: run scripts/install-deps");
  }
  process::Options options;
  options.path = "node";
  // The servers encrypt their listings' continuation tokens with DES, which
  // OpenSSL 3 keeps in its legacy provider: without it no listing pages.
  options.args = {"--openssl-legacy-provider", servers + "/serve.js",
                  kind == Kind::kBehaviour ? "s3rver" : "@20minutes/s3rver", dir};
  options.args.insert(options.args.end(), buckets.begin(), buckets.end());
  options.env = process::InheritedEnvironment();
  options.dir = servers;
  options.drain = 0ms;
  options.on_stdout = [this](std::string_view data) {
    std::lock_guard lock(mu_);
    stdout_ += data;
    if (port_ == 0 && stdout_.find('\n') != std::string::npos) {
      port_ = static_cast<int>(
          text::ParseDecimal(text::TrimSpace(stdout_.substr(0, stdout_.find('\n')))).value_or(-1));
      started_.notify_all();
    }
  };
  options.on_stderr = [this](std::string_view data) {
    std::lock_guard lock(mu_);
    output_ += data;
  };
  thread_ = std::jthread([this, options] {
    process::Run(run_.ctx, options);
    std::lock_guard lock(mu_);
    ended_ = true;
    started_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (!started_.wait_for(lock, 60s, [this] { return port_ != 0 || ended_; }) || port_ <= 0) {
    const std::string output = stdout_ + output_;
    lock.unlock();
    Stop();
    throw std::runtime_error("the S3 test server did not start: " + output);
  }
}

S3Server::~S3Server() { Stop(); }

void S3Server::Stop() {
  run_.cancel();
  if (thread_.joinable()) thread_.join();
}

std::string S3Server::Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Aws(const S3Server& server, const std::vector<std::string>& args) {
  process::Options options;
  options.path = fs::exists("/usr/bin/aws") ? "/usr/bin/aws" : "aws";
  options.args = {"--endpoint-url", "http://" + server.Endpoint(), "--output", "json"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = process::InheritedEnvironment();
  for (const char* entry :
       {"AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER", "AWS_DEFAULT_REGION=us-east-1",
        "AWS_CONFIG_FILE=/dev/null", "AWS_SHARED_CREDENTIALS_FILE=/dev/null", "AWS_PAGER="}) {
    options.env.emplace_back(entry);
  }
  options.env = process::LastEntryWins(options.env);
  std::string out, err;
  options.on_stdout = [&out](std::string_view data) { out += data; };
  options.on_stderr = [&err](std::string_view data) { err += data; };
  const auto outcome = process::Run(Background(), options);
  if (outcome.exit_code != 0) {
    throw std::runtime_error("aws " + args.front() + " failed (" + process::Describe(outcome) +
                             "): " + err);
  }
  return out;
}

std::vector<std::string> WorkerSettings(const S3Server& server) {
  return {"BACKUP_SINK=s3",
          "BACKUP_S3_ENDPOINT=http://" + server.Endpoint(),
          "BACKUP_S3_USE_SSL=false",
          "BACKUP_S3_BUCKET=backups",
          std::string("BACKUP_S3_ACCESS_KEY_ID=") + S3Server::kAccessKey,
          std::string("BACKUP_S3_SECRET_ACCESS_KEY=") + S3Server::kSecretKey};
}

}  // namespace stw::testing

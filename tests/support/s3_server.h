// The S3 servers of the npm packages in tools/s3servers, started on
// 127.0.0.1 for one test and stopped with it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"

namespace stw::testing {

class S3Server {
 public:
  enum class Kind {
    kBehaviour,          // stores and answers like S3; signatures unchecked
    kSignatureChecking,  // answers 403 SignatureDoesNotMatch to a bad signature
  };
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // Serves the objects under dir, with the buckets created.
  S3Server(Kind kind, const std::string& dir, const std::vector<std::string>& buckets);
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  std::string Endpoint() const;  // "127.0.0.1:<port>"

  // Stops answering now (for tests of a store that went away).
  void Stop();

 private:
  Derived run_;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable started_;
  std::string stdout_;
  std::string output_;  // standard error
  bool ended_ = false;
  int port_ = 0;
};

// The worker's settings for the S3 sink on the server's bucket "backups".
std::vector<std::string> WorkerSettings(const S3Server& server);

// Runs Debian's own aws command line (another aws may come first on the
// PATH) against the server as an independent client; returns its standard
// output and throws when it fails.
std::string Aws(const S3Server& server, const std::vector<std::string>& args);

}  // namespace stw::testing

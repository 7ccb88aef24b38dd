// A record of the fake's REST traffic (private to fakehub): one JSON line
// per request and its answer, for checking both against GitHub's published
// description of its REST API.
#pragma once

#include <httplib.h>

#include <fstream>
#include <mutex>
#include <string>

namespace stw::fakehub {

// Names the environment variable that turns recording on for every fake
// started without RecordTo: the directory the recordings are written to.
inline constexpr const char* kRecordEnv = "STW_FAKEHUB_RECORD";

class Recording {
 public:
  // Opens a file of its own in dir (made if missing), named after the
  // process and the port so that fakes of parallel tests never share one,
  // and writes a first line naming the process (its command line shows the
  // test that ran it).
  Recording(const std::string& dir, int port);

  // A REST request and its answer; scripted marks an answer a test scripted
  // (a fault) rather than one the fake built.
  void Add(const httplib::Request& req, const httplib::Response& res, bool scripted);

 private:
  std::mutex mu_;
  std::ofstream out_;
};

}  // namespace stw::fakehub

// A new owner-only file written on a thread of its own: hashing and writing
// one buffer overlaps with making the next, which is most of what encrypting
// a file costs beside the cipher.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/files/fd.h"

namespace stw::age {

class Output {
 public:
  // digest: whether Keep tells the SHA-256 of what was written.
  static Result<std::unique_ptr<Output>> Create(const std::string& path, bool digest);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Without Keep, the file is removed.
  ~Output();

  Status Write(std::string_view data);
  // Writes what is left, closes the file and keeps it: its SHA-256 (when
  // asked for) and size.
  Result<crypto::FileDigest> Keep();

 private:
  Output(std::string path, files::UniqueFd fd, bool digest);
  // Hands the filled buffer to the writer, waiting while it holds enough.
  Status Hand();
  // Stops the writer once it has written every buffer handed to it; its
  // error, if it met one.
  Error Drain();
  void Loop();

  const std::string path_;
  files::UniqueFd fd_;
  std::unique_ptr<crypto::Sha256> digest_;
  int64_t size_ = 0;
  bool kept_ = false;
  std::string filling_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> full_;    // handed over, in order
  std::vector<std::string> spare_;  // written, to fill again
  bool closing_ = false;
  Error failed_;        // the writer's first error; it writes nothing after it
  std::thread writer_;  // last: started once the rest is in place
};

}  // namespace stw::age

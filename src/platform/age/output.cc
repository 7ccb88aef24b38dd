/*
 * Collects data into 1 MiB buffers and passes them through a bounded queue to a writer thread,
 * which hashes and writes them in order and hands the emptied buffers back. mu_ guards the queue,
 * the spares and the closing and failure state. A write error surfaces in a later Write or in
 * Keep.
 */
#include "platform/age/output.h"

#include <fcntl.h>
#include <unistd.h>

namespace stw::age {
namespace {

constexpr size_t kBuffer = 1 << 20;
// Buffers handed over and not yet written: enough to ride out a slow write,
// few enough to keep the memory small.
constexpr size_t kInFlight = 4;

}  // namespace

Result<std::unique_ptr<Output>> Output::Create(const std::string& path, bool digest) {
  STW_ASSIGN_OR_RETURN(files::UniqueFd fd,
                       files::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return std::unique_ptr<Output>(new Output(path, std::move(fd), digest));
}

Output::Output(std::string path, files::UniqueFd fd, bool digest)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      digest_(digest ? std::make_unique<crypto::Sha256>() : nullptr),
      writer_([this] { Loop(); }) {
  filling_.reserve(kBuffer);
}

// The writer uses fd_, so it is joined before the descriptor is closed.
Output::~Output() {
  (void)Drain();
  if (!kept_) {
    fd_.Reset();
    unlink(path_.c_str());
  }
}

Status Output::Write(std::string_view data) {
  size_ += static_cast<int64_t>(data.size());
  while (!data.empty()) {
    const size_t take = std::min(kBuffer - filling_.size(), data.size());
    filling_.append(data.substr(0, take));
    data.remove_prefix(take);
    // After a failed Hand the buffer stays full, so the next non-empty Write takes 0 bytes and
    // fails here again.
    if (filling_.size() == kBuffer) STW_TRY(Hand());
  }
  return Ok();
}

Status Output::Hand() {
  std::unique_lock lock(mu_);
  // Four buffers queued, one being written and one filling make six at most.
  changed_.wait(lock, [this] { return full_.size() < kInFlight || failed_; });
  if (failed_) return Fail(failed_);
  full_.push_back(std::move(filling_));
  if (spare_.empty()) {
    filling_ = std::string();
    filling_.reserve(kBuffer);
  } else {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  changed_.notify_all();
  return Ok();
}

Error Output::Drain() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    changed_.notify_all();
  }
  // The destructor comes here again after Keep, when the thread is already joined. Once joined,
  // failed_ needs no lock.
  if (writer_.joinable()) writer_.join();
  return failed_;
}

void Output::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return !full_.empty() || closing_; });
    if (full_.empty()) return;  // closing, and everything is written
    std::string buffer = std::move(full_.front());
    full_.pop_front();
    // After an error the queue is still emptied, without writing, because the loop ends only when
    // it is empty.
    const bool write = !failed_;
    lock.unlock();
    Status written = Ok();
    if (write) {
      if (digest_) digest_->Update(buffer);
      written = files::WriteAll(fd_.get(), buffer, path_);
    }
    buffer.clear();
    lock.lock();
    if (!written && !failed_) failed_ = written.error();
    spare_.push_back(std::move(buffer));
    changed_.notify_all();
  }
}

Result<crypto::FileDigest> Output::Keep() {
  if (!filling_.empty()) STW_TRY(Hand());
  if (Error err = Drain()) return Fail(err);
  STW_TRY(fd_.Close(path_));
  // Set only after a successful close; until then the destructor removes the file.
  kept_ = true;
  return crypto::FileDigest{digest_ ? digest_->HexDigest() : std::string(), size_};
}

}  // namespace stw::age

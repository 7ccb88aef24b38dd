// Bounded capture of a child's output streams (private to gitexec).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stw::gitexec {

// Keeps the first limit bytes and counts the rest.
class HeadBuffer {
 public:
  explicit HeadBuffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view data);
  std::string Take() { return std::move(kept_); }
  uint64_t Dropped() const { return dropped_; }
  size_t Kept() const { return kept_.size(); }

 private:
  size_t limit_;
  std::string kept_;
  uint64_t dropped_ = 0;
};

// Keeps the last limit bytes, never holding more than twice the limit.
class TailBuffer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view data);
  std::string Tail() const;

 private:
  size_t limit_;
  std::string kept_;
};

}  // namespace stw::gitexec

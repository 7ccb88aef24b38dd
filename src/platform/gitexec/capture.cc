/*
 * Bounds the memory used for a stream: HeadBuffer fills up and then only counts, while TailBuffer
 * appends and trims from the front.
 */
#include "platform/gitexec/capture.h"

namespace stw::gitexec {

void HeadBuffer::Write(std::string_view data) {
  const size_t room = kept_.size() < limit_ ? limit_ - kept_.size() : 0;
  const size_t take = data.size() < room ? data.size() : room;
  kept_.append(data.substr(0, take));
  dropped_ += data.size() - take;
}

void TailBuffer::Write(std::string_view data) {
  if (data.size() >= limit_) {
    // The new piece alone covers the whole tail.
    kept_.assign(data.substr(data.size() - limit_));
    return;
  }
  kept_.append(data);
  // Trimming late saves moving bytes on each write. With a limit of 4, "abc", "def", "ghi" reach 9
  // bytes, above 8, and shrink to "fghi".
  if (kept_.size() > 2 * limit_) kept_.erase(0, kept_.size() - limit_);
}

std::string TailBuffer::Tail() const {
  return kept_.size() > limit_ ? kept_.substr(kept_.size() - limit_) : kept_;
}

}  // namespace stw::gitexec

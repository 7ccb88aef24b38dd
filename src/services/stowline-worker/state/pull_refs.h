// What the state knows of the pull-request heads a bundle carries: their
// fingerprint and when the source's heads were last listed, so that a
// change to them, which moves no push time, is found without listing every
// repository's refs in every run.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::state {

struct PullRefs {
  std::string Fingerprint;  // empty: the archive was made without them
  std::chrono::system_clock::time_point CheckedAt{};
  bool operator==(const PullRefs&) const = default;
};

// "<fingerprint> <time>"; none is "". And back.
std::string FormatPullRefs(const PullRefs& pulls);
Result<PullRefs> ParsePullRefs(std::string_view text);

}  // namespace stw::state

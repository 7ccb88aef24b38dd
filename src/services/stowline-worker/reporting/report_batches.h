// The batches a linked run's reporter sends: how a queue is cut into
// batches, what a batch's body is, how a refused results batch is
// shortened, and the key a results batch is sent under.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"

namespace stw::reporting {

// The JSON object {key: [entries...]} of encoded entries.
std::string Wrap(std::string_view key, const std::deque<std::string>& entries);

// The batch at the front of a queue, taken out of it: at most batch_size
// entries and settings::kMaxReportBatchBytes (the first entry always).
std::deque<std::string> TakeBatch(std::deque<std::string>& queue, size_t batch_size);

// A results batch with its long texts shortened, or nothing when a record
// does not decode.
std::optional<std::deque<std::string>> Shortened(const std::deque<std::string>& batch);

// A batch of results and the idempotency key it is sent under, kept when it
// is sent again.
struct ResultsBatch {
  std::deque<std::string> records;
  std::string key;
};

// A new idempotency key.
std::string NewKey();

// The time left until ctx's deadline (at least a nanosecond, so that it
// never reads as "no budget"), or fallback without one.
std::chrono::nanoseconds Remaining(const Context& ctx, std::chrono::nanoseconds fallback);

}  // namespace stw::reporting

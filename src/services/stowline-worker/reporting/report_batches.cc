#include "services/stowline-worker/reporting/report_batches.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/reporting/records.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::reporting {

// Key order kept as the records were encoded.
using JSON = nlohmann::ordered_json;

std::string Wrap(std::string_view key, const std::deque<std::string>& entries) {
  std::string body = "{\"" + std::string(key) + "\":[";
  for (size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  return body + "]}";
}

std::deque<std::string> TakeBatch(std::deque<std::string>& queue, size_t batch_size) {
  std::deque<std::string> batch;
  size_t bytes = 0;
  while (!queue.empty() && batch.size() < batch_size) {
    const size_t next = bytes + queue.front().size() + 1;
    if (!batch.empty() && next > settings::kMaxReportBatchBytes) break;
    bytes = next;
    batch.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return batch;
}

std::optional<std::deque<std::string>> Shortened(const std::deque<std::string>& batch) {
  std::deque<std::string> out;
  for (const auto& record : batch) {
    JSON r = JSON::parse(record, nullptr, false);
    if (!r.is_object()) return std::nullopt;
    for (const char* key : {"repository", "status", "commit_hash", "error"}) {
      if (const auto it = r.find(key); it != r.end() && it->is_string())
        *it = ShortText(it->get<std::string>(), settings::kShortenedText);
    }
    out.push_back(r.dump(-1, ' ', false, JSON::error_handler_t::replace));
  }
  return out;
}

std::string NewKey() {
  auto random = crypto::RandomBytes(32);
  return random ? crypto::Base64URLEncode(*random) : std::string();
}

std::chrono::nanoseconds Remaining(const Context& ctx, std::chrono::nanoseconds fallback) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return fallback;
  return std::max<std::chrono::nanoseconds>(*deadline - Context::Clock::now(),
                                            std::chrono::nanoseconds(1));
}

}  // namespace stw::reporting

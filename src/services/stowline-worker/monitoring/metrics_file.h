// The Prometheus text file a run leaves for the node exporter's textfile
// collector (BACKUP_METRICS_FILE): when the last run and the last
// successful one ended, how the last one went, and what the state records.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "services/stowline-worker/engine/engine.h"

namespace stw::monitoring {

struct RunMetrics {
  std::chrono::system_clock::time_point ended;
  std::chrono::nanoseconds duration{0};
  int exit_code = 0;
  // The run's summary; null when the run ended before it had one.
  const engine::Summary* summary = nullptr;
  std::string version;
  std::string sink;
};

// The file's text; last_success: when the last run that exited 0 ended, in
// Unix seconds (none: no run has yet).
std::string MetricsText(const RunMetrics& run, std::optional<double> last_success);

// The last success a metrics file's text records.
std::optional<double> LastSuccess(std::string_view text);

// Replaces the file at path with this run's metrics, readable by everyone
// (the exporter runs as a user of its own); a failed run keeps the last
// success the previous file records.
Status WriteMetricsFile(const std::string& path, const RunMetrics& run);

}  // namespace stw::monitoring

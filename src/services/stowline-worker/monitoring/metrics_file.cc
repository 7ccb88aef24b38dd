#include "services/stowline-worker/monitoring/metrics_file.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "platform/files/fd.h"
#include "platform/files/files.h"

namespace stw::monitoring {
namespace {

constexpr std::string_view kLastSuccess = "stowline_last_success_timestamp_seconds";

// A label value as the text format wants it: backslash, quote and line
// break escaped.
std::string LabelValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// To the millisecond, which a double holds exactly enough to print as such.
double UnixSeconds(std::chrono::system_clock::time_point t) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) /
         1000;
}

// One metric family: its help, its type and its samples.
class Family {
 public:
  Family(std::string& out, std::string_view name, std::string_view help) : out_(out), name_(name) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
  }
  void Sample(double value, std::string_view labels = "") {
    out_ += fmt::format("{}{} {}\n", name_, labels, value);
  }

 private:
  std::string& out_;
  std::string_view name_;
};

}  // namespace

std::string MetricsText(const RunMetrics& run, std::optional<double> last_success) {
  std::string out;
  Family(out, "stowline_last_run_timestamp_seconds",
         "When the last backup run ended, in seconds since the Unix epoch.")
      .Sample(UnixSeconds(run.ended));
  if (last_success) {
    Family(
        out, kLastSuccess,
        "When the last backup run that exited with status 0 ended, in seconds since the Unix epoch.")
        .Sample(*last_success);
  }
  Family(out, "stowline_run_duration_seconds", "How long the last backup run took.")
      .Sample(std::chrono::duration<double>(run.duration).count());
  Family(out, "stowline_run_exit_code", "The exit status of the last backup run; 0 is success.")
      .Sample(run.exit_code);
  if (const engine::Summary* s = run.summary) {
    Family repositories(out, "stowline_repositories",
                        "Repositories of the last backup run by outcome.");
    for (const auto& [outcome, count] : {std::pair{"ok", s->BackedUp},
                                         {"unchanged", s->Unchanged},
                                         {"empty", s->Empty},
                                         {"too_large", s->TooLarge},
                                         {"failed", s->Failed},
                                         {"withheld", s->Withheld},
                                         {"deferred", s->Deferred},
                                         {"missing", s->Missing}}) {
      repositories.Sample(count, fmt::format("{{outcome=\"{}\"}}", outcome));
    }
    Family(out, "stowline_archives", "Archives the state records after the last backup run.")
        .Sample(static_cast<double>(s->Archives.Count));
    Family(out, "stowline_archive_bytes",
           "Bytes of the archives the state records after the last backup run.")
        .Sample(static_cast<double>(s->Archives.TotalBytes));
  }
  Family(out, "stowline_build_info", "The backup worker's version and the sink it stores to.")
      .Sample(1, fmt::format("{{version=\"{}\",sink=\"{}\"}}", LabelValue(run.version),
                             LabelValue(run.sink)));
  return out;
}

std::optional<double> LastSuccess(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with(kLastSuccess) || line.size() <= kLastSuccess.size() ||
        line[kLastSuccess.size()] != ' ')
      continue;
    line.remove_prefix(kLastSuccess.size() + 1);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec == std::errc() && ptr == line.data() + line.size()) return value;
  }
  return std::nullopt;
}

Status WriteMetricsFile(const std::string& path, const RunMetrics& run) {
  std::optional<double> last_success;
  if (run.exit_code == 0) {
    last_success = UnixSeconds(run.ended);
  } else if (auto fd = files::Open(path, O_RDONLY | O_CLOEXEC)) {
    if (auto text = files::ReadAll(fd->get(), path)) last_success = LastSuccess(*text);
  }
  return files::ReplaceFile(path, MetricsText(run, last_success), 0644);
}

}  // namespace stw::monitoring

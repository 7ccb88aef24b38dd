// The structured log: one JSON object per line with time, level, message, the
// service name and the call's attributes in call order.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace stw::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Trimmed and lower-cased: "debug", "warn"/"warning" and "error" name their
// levels; everything else, unknown words included, is info.
Level ParseLevel(std::string_view text);

// One attribute value, written as JSON of its kind: texts as strings, numbers
// as numbers, times as RFC 3339 strings, durations as whole nanoseconds,
// errors by their message and lists of texts as arrays.
class Value {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool, TimePoint,
                               std::chrono::nanoseconds, std::vector<std::string>>;

  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Value>)
      Value(T&& v)  // NOLINT(google-explicit-constructor,bugprone-forwarding-reference-overload)
      : v_(Convert(std::forward<T>(v))) {}

  const Variant& Get() const { return v_; }

 private:
  template <typename T>
  static Variant Convert(T&& v) {
    using D = std::decay_t<T>;
    // Branches alike in text return values of different types.
    if constexpr (std::is_same_v<D, bool>) {  // NOLINT(bugprone-branch-clone)
      return v;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      return static_cast<uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, TimePoint>) {
      return v;
    } else if constexpr (std::is_same_v<D, Error>) {
      return std::string(v.Message());
    } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
      return std::forward<T>(v);
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    } else {
      return std::string(std::string_view(v));
    }
  }

  Variant v_;
};

struct Attr {
  template <typename T>
  Attr(std::string_view k, T&& v) : key(k), value(std::forward<T>(v)) {}
  std::string key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

class Logger {
 public:
  Logger();  // discards everything; what Default() returns before Setup
  Logger(Level min_level, std::ostream* out);

  // A logger whose every line also carries these attributes, after the
  // attributes already fixed and before the call's own.
  Logger With(Attrs attrs) const;
  bool Enabled(Level level) const { return out_ != nullptr && level >= min_level_; }

  // A context may carry a request identifier (WithRequestID); it is written
  // last as "request_id".
  void Log(const Context* ctx, Level level, std::string_view msg,
           std::span<const Attr> attrs) const;

  void Debug(std::string_view msg, Attrs attrs = {}) const {
    Log(nullptr, Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, Attrs attrs = {}) const {
    Log(nullptr, Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, Attrs attrs = {}) const {
    Log(nullptr, Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, Attrs attrs = {}) const {
    Log(nullptr, Level::kError, msg, attrs);
  }
  void Debug(const Context& ctx, std::string_view msg, Attrs attrs = {}) const {
    Log(&ctx, Level::kDebug, msg, attrs);
  }
  void Info(const Context& ctx, std::string_view msg, Attrs attrs = {}) const {
    Log(&ctx, Level::kInfo, msg, attrs);
  }
  void Warn(const Context& ctx, std::string_view msg, Attrs attrs = {}) const {
    Log(&ctx, Level::kWarn, msg, attrs);
  }
  void Error(const Context& ctx, std::string_view msg, Attrs attrs = {}) const {
    Log(&ctx, Level::kError, msg, attrs);
  }

 private:
  Level min_level_ = Level::kInfo;
  std::ostream* out_ = nullptr;
  std::string fixed_;  // the With() attributes, already encoded
};

// A logger at ParseLevel(level) writing to out (standard output when null);
// a non-empty service is written as "service" on every line.
Logger New(std::string_view service, std::string_view level, std::ostream* out);

// New, then installed as the process-wide default.
Logger Setup(std::string_view service, std::string_view level, std::ostream* out);

// The process-wide default logger.
Logger Default();

// A context whose log lines carry "request_id" (an empty id adds nothing).
Context WithRequestID(const Context& parent, std::string request_id);

}  // namespace stw::logging

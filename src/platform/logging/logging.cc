/*
 * Writes log records as JSON, one object per line, and keeps a process-wide default logger. New
 * builds a logger, Setup also stores it in the default slot, and Default hands out a copy. A
 * request ID travels in the context: WithRequestID puts it there and Log picks it up. Two separate
 * locks are used, one for output and one for the default slot.
 */
#include "platform/logging/logging.h"

#include <iostream>
#include <mutex>

#include "platform/logging/json_line.h"
#include "platform/text/json_string.h"
#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"

namespace stw::logging {
namespace {

// Every log line is written whole under this lock, so lines from concurrent
// tasks never interleave.
std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex default_mu;
Logger& DefaultSlot() {
  static Logger logger;
  return logger;
}

// Its address is the context key and its value is never read, so WithRequestID and Log must both
// use this same object.
const int kRequestIDKey = 0;

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

// Case and surrounding space are ignored, so " Warning " gives kWarn; unknown or empty text falls
// back to kInfo.
Level ParseLevel(std::string_view text) {
  const std::string word = text::ToLowerUnicode(text::TrimSpace(text));
  if (word == "debug") return Level::kDebug;
  if (word == "warn" || word == "warning") return Level::kWarn;
  if (word == "error") return Level::kError;
  return Level::kInfo;
}

Logger::Logger() = default;

Logger::Logger(Level min_level, std::ostream* out) : min_level_(min_level), out_(out) {}

Logger Logger::With(Attrs attrs) const {
  Logger copy = *this;
  // Encoded once, here, so that each later Log call just appends the finished text; the original
  // logger stays unchanged.
  for (const auto& attr : attrs) AppendAttr(copy.fixed_, attr);
  return copy;
}

void Logger::Log(const Context* ctx, Level level, std::string_view msg,
                 std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line = "{\"time\":";
  text::AppendJSONString(line, text::FormatRFC3339(std::chrono::system_clock::now()));
  line += ",\"level\":";
  text::AppendJSONString(line, LevelName(level));
  line += ",\"msg\":";
  text::AppendJSONString(line, msg);
  // Follows msg directly, since each encoded attribute brings its own leading comma. Keys are not
  // compared, so one given both here and in attrs appears twice.
  line += fixed_;
  for (const auto& attr : attrs) AppendAttr(line, attr);
  if (ctx != nullptr) {
    if (const auto* id = ctx->Value<std::string>(&kRequestIDKey); id && !id->empty()) {
      AppendAttr(line, Attr("request_id", *id));
    }
  }
  line += "}\n";
  // Taken after the line is complete, so formatting does not hold up other threads.
  std::lock_guard lock(OutputMutex());
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

Logger New(std::string_view service, std::string_view level, std::ostream* out) {
  // The logger keeps just the pointer, so a stream passed in must outlive it and its copies.
  Logger logger(ParseLevel(level), out != nullptr ? out : &std::cout);
  if (!service.empty()) logger = logger.With({{"service", service}});
  return logger;
}

Logger Setup(std::string_view service, std::string_view level, std::ostream* out) {
  Logger logger = New(service, level, out);
  std::lock_guard lock(default_mu);
  DefaultSlot() = logger;
  return logger;
}

Logger Default() {
  std::lock_guard lock(default_mu);
  // The copy is made while the lock is held; a later Setup does not alter loggers already handed
  // out.
  return DefaultSlot();
}

Context WithRequestID(const Context& parent, std::string request_id) {
  return WithValue(parent, &kRequestIDKey, std::move(request_id));
}

}  // namespace stw::logging

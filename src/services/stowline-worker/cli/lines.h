// The tagged lines the commands write for a person: "[INFO] message".
#pragma once

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <ostream>
#include <string_view>
#include <utility>

namespace stw::cli {

enum class Tag { kInfo, kWarn, kSuccess, kError };

constexpr std::string_view TagName(Tag tag) {
  switch (tag) {
    case Tag::kInfo:
      return "INFO";
    case Tag::kWarn:
      return "WARN";
    case Tag::kSuccess:
      return "SUCCESS";
    case Tag::kError:
      return "ERROR";
  }
  return "INFO";
}

// Writes "[TAG] message" and a line end.
template <typename... Args>
void Say(std::ostream& w, Tag tag, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(w, "[{}] {}\n", TagName(tag), fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace stw::cli

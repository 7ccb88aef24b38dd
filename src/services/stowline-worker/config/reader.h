// Reading typed settings while collecting every problem (private to config).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/stowline-worker/config/config.h"

namespace stw::config {

class Reader {
 public:
  explicit Reader(const Lookup& lookup) : lookup_(lookup) {}

  // Whether the variable is present at all, even blank.
  bool Present(std::string_view name) const { return lookup_(name).has_value(); }
  // The trimmed value; absent or blank gives the default.
  std::string Str(std::string_view name, std::string_view def = "") const;
  // Comma-separated, each piece trimmed, empty pieces dropped.
  std::vector<std::string> List(std::string_view name) const;
  int64_t Integer(std::string_view name, int64_t def, int64_t min, int64_t max);
  std::chrono::nanoseconds Duration(std::string_view name, std::chrono::nanoseconds def);
  bool Boolean(std::string_view name, bool def);
  // What a boolean word means: 1, t, T, TRUE, true, True and their false
  // counterparts; nothing for any other text.
  static std::optional<bool> BooleanWord(std::string_view value);
  void HTTPURL(std::string_view name, std::string_view value);
  std::string ControlPlane();
  config::S3 S3();

  template <typename... Args>
  void Failf(fmt::format_string<const Args&...> format, const Args&... args) {
    problems_.push_back(Errorf(format, args...));
  }

  // "invalid worker configuration: " and the problems, one per line; no error
  // when there is none.
  Error Problems() const;

 private:
  const Lookup& lookup_;
  std::vector<Error> problems_;
};

}  // namespace stw::config

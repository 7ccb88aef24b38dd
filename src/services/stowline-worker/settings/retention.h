// The retention policy (BACKUP_KEEP_LAST, _DAILY, _WEEKLY, _MONTHLY): how
// many generations of each archive are kept beyond the newest.
#pragma once

#include <optional>

namespace stw::settings {

struct KeepPolicy {
  // Unset: the rule keeps nothing. All unset: no policy, the current
  // archive and one previous generation as ever.
  std::optional<int> Last, Daily, Weekly, Monthly;

  bool Any() const {
    return Last.has_value() || Daily.has_value() || Weekly.has_value() || Monthly.has_value();
  }
  bool operator==(const KeepPolicy&) const = default;
};

// The most any rule may ask for.
inline constexpr int kMaxKeep = 100000;

}  // namespace stw::settings

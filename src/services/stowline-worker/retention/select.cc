#include "services/stowline-worker/retention/select.h"

#include <algorithm>
#include <numeric>

namespace stw::retention {
namespace {

using std::chrono::days;

int64_t Day(Time t) { return std::chrono::floor<days>(t).time_since_epoch().count(); }

// 1970-01-01 was a Thursday: Monday-based weeks, as ISO numbers them.
int64_t Week(Time t) {
  const int64_t d = Day(t) + 3;
  return (d >= 0 ? d : d - 6) / 7;
}

int64_t Month(Time t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<days>(t)};
  return int64_t{static_cast<int>(ymd.year())} * 12 +
         static_cast<int64_t>(static_cast<unsigned>(ymd.month()));
}

// Marks, newest first, the first generation of each new period until count
// periods are kept.
template <typename PeriodOf>
void KeepPerPeriod(std::span<const Time> made, const std::vector<size_t>& newest_first,
                   std::optional<int> count, PeriodOf period_of, bool Kept::*rule,
                   std::vector<Kept>& out) {
  if (!count || *count <= 0) return;
  int kept = 0;
  std::optional<int64_t> period;
  for (const size_t i : newest_first) {
    const int64_t p = period_of(made[i]);
    if (period == p) continue;
    period = p;
    out[i].*rule = true;
    if (++kept == *count) return;
  }
}

}  // namespace

std::string Kept::Text() const {
  std::string text;
  const auto add = [&text](bool on, const char* name) {
    if (!on) return;
    if (!text.empty()) text += ", ";
    text += name;
  };
  add(newest, "newest");
  add(last, "last");
  add(daily, "daily");
  add(weekly, "weekly");
  add(monthly, "monthly");
  return text.empty() ? "to remove" : text;
}

std::vector<Kept> Select(const settings::KeepPolicy& policy, std::span<const Time> made) {
  std::vector<Kept> out(made.size());
  if (made.empty()) return out;
  std::vector<size_t> newest_first(made.size());
  std::iota(newest_first.begin(), newest_first.end(), size_t{0});
  std::stable_sort(newest_first.begin(), newest_first.end(),
                   [&made](size_t a, size_t b) { return made[a] > made[b]; });
  out[newest_first.front()].newest = true;
  const int last = std::min<int>(policy.Last.value_or(0), static_cast<int>(made.size()));
  for (int i = 0; i < last; ++i) out[newest_first[static_cast<size_t>(i)]].last = true;
  KeepPerPeriod(made, newest_first, policy.Daily, Day, &Kept::daily, out);
  KeepPerPeriod(made, newest_first, policy.Weekly, Week, &Kept::weekly, out);
  KeepPerPeriod(made, newest_first, policy.Monthly, Month, &Kept::monthly, out);
  return out;
}

}  // namespace stw::retention

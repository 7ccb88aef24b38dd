#include "services/stowline-worker/retention/select.h"

#include <algorithm>
#include <set>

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

// Marks, newest first, the first generation of each period not seen yet
// until count periods are kept: a clock that went back makes a period come
// round again, which still counts once.
template <typename PeriodOf>
void KeepPerPeriod(std::span<const Time> made, std::optional<int> count, PeriodOf period_of,
                   bool Kept::*rule, std::vector<Kept>& out) {
  if (!count || *count <= 0) return;
  std::set<int64_t> seen;
  for (size_t i = made.size(); i-- > 0;) {
    if (!seen.insert(period_of(made[i])).second) continue;
    out[i].*rule = true;
    if (static_cast<int>(seen.size()) == *count) return;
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
  out.back().newest = true;
  const size_t last = std::min<size_t>(policy.Last.value_or(0), made.size());
  for (size_t i = made.size() - last; i < made.size(); ++i) out[i].last = true;
  KeepPerPeriod(made, policy.Daily, Day, &Kept::daily, out);
  KeepPerPeriod(made, policy.Weekly, Week, &Kept::weekly, out);
  KeepPerPeriod(made, policy.Monthly, Month, &Kept::monthly, out);
  return out;
}

}  // namespace stw::retention

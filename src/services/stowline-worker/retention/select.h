// Which generations a retention policy keeps. Generations are ordered as
// they were stored, never by their times, so a clock that was once ahead
// cannot make an older generation the newest; windows are counted from the
// newest generation, never from the clock, so a pause in the runs of any
// length removes nothing; days, ISO weeks and months are UTC.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "services/stowline-worker/settings/retention.h"

namespace stw::retention {

using Time = std::chrono::system_clock::time_point;

// The rules that keep one generation.
struct Kept {
  bool newest = false;  // the newest generation: always kept
  bool last = false, daily = false, weekly = false, monthly = false;

  bool Any() const { return newest || last || daily || weekly || monthly; }
  // "newest, daily, weekly", or "to remove" when no rule keeps it.
  std::string Text() const;
  bool operator==(const Kept&) const = default;
};

// The verdict on each of made (the times the generations were made, in the
// order they were stored, oldest first), in the same order: the N stored
// last (Last); the newest generation of each of the last N days, ISO weeks
// and months that have one (Daily, Weekly, Monthly), counted back from the
// one stored last; and always the one stored last, whatever its time.
std::vector<Kept> Select(const settings::KeepPolicy& policy, std::span<const Time> made);

}  // namespace stw::retention

// RFC 3339 times with up to nine fraction digits, trailing zeros dropped.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::text {

using TimePoint = std::chrono::system_clock::time_point;

enum class Zone { kLocal, kUTC };

// "2006-01-02T15:04:05.123456789+02:00"; "Z" stands for a zero offset.
std::string FormatRFC3339(TimePoint t, Zone zone = Zone::kLocal);

// Parses what FormatRFC3339 writes: a full date, time, optional fraction of
// up to nine digits, and "Z" or a "+hh:mm"/"-hh:mm" offset.
Result<TimePoint> ParseRFC3339(std::string_view s);

}  // namespace stw::text

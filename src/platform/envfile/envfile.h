// Environment files: a .env named by ENV_FILE, or the one in the root of the
// worker's source tree, copied into the process environment without ever
// replacing a variable that is already present.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::envfile {

// The file at the root of the source tree that declares its module, and the
// module it must declare for that directory to count as the worker's root.
inline constexpr std::string_view kModuleFile = "stowline.mod";
inline constexpr std::string_view kModulePath = "stowline-worker";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Parses .env syntax into name-value pairs in file order. "$NAME" and
// "${NAME}" expand to values the same content set earlier.
Result<Pairs> Parse(std::string_view content);

// The 1-based number of the first line that keeps content from parsing.
int FirstBadLine(std::string_view content);

// Loads ENV_FILE, or else the source tree's .env; returns the absolute paths
// loaded (none or one).
Result<std::vector<std::string>> Load();

// The root directory of the worker's source tree, searched upwards from the
// start places.
std::optional<std::string> FindRoot();

// Where FindRoot starts: the current directory, then the executable's
// directory. Replaceable so tests can point the search elsewhere; returns the
// previous operation.
using StartPlaces = std::function<std::vector<std::string>()>;
StartPlaces SetStartPlaces(StartPlaces places);

}  // namespace stw::envfile

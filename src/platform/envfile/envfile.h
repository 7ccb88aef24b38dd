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

// A program's source tree: its root is the directory that holds the module
// file, whose first "module" line names the module path.
struct SourceTree {
  std::string module_file;
  std::string module_path;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Parses .env syntax into name-value pairs in file order. "$NAME" and
// "${NAME}" expand to values the same content set earlier.
Result<Pairs> Parse(std::string_view content);

// The 1-based number of the first line that keeps content from parsing.
int FirstBadLine(std::string_view content);

// Loads ENV_FILE, or else the .env at the root of the program's source tree
// when it runs from one; returns the absolute paths loaded (none or one).
Result<std::vector<std::string>> Load(const SourceTree& tree);

// The root directory of the source tree, searched upwards from the start
// places.
std::optional<std::string> FindRoot(const SourceTree& tree);

// Where FindRoot starts: the current directory, then the executable's
// directory. Replaceable so tests can point the search elsewhere; returns the
// previous operation.
using StartPlaces = std::function<std::vector<std::string>()>;
StartPlaces SetStartPlaces(StartPlaces places);

}  // namespace stw::envfile

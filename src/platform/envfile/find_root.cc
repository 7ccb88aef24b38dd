/*
 * Finds a source root by climbing from each start place until a directory's module file names the
 * wanted module. The start places come from a replaceable function kept in one static slot and
 * called anew for each search. Places are tried in order and the first match wins.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/envfile/envfile.h"

namespace stw::envfile {
namespace {

namespace fs = std::filesystem;

// A place whose lookup fails is left out, so the list can be empty.
std::vector<std::string> DefaultStartPlaces() {
  std::vector<std::string> places;
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) places.push_back(cwd.string());
  // The kernel's link already names the executable with every link resolved.
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) {
    places.push_back(exe.parent_path().string());
  }
  return places;
}

// The local static is initialised on first use, so the slot is ready however early it is called.
StartPlaces& CurrentStartPlaces() {
  static StartPlaces places = DefaultStartPlaces;
  return places;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '`')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '`')) s.remove_suffix(1);
  return s;
}

// Whether dir holds the module file and its first "module" line names the
// tree's module. Lines longer than 64 KiB end the reading.
bool DeclaresModule(const fs::path& dir, const SourceTree& tree) {
  std::ifstream in(dir / tree.module_file);
  if (!in) return false;
  constexpr size_t kMaxLine = size_t{64} * 1024;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > kMaxLine) return false;
    std::istringstream fields(line);
    std::string first, second;
    // Lines with fewer than two words are passed over. The first longer line that starts with
    // "module" decides, even if its name does not match.
    if (!(fields >> first >> second)) continue;
    if (first == "module") return TrimQuotes(second) == tree.module_path;
  }
  return false;
}

}  // namespace

StartPlaces SetStartPlaces(StartPlaces places) {
  return std::exchange(CurrentStartPlaces(), std::move(places));
}

std::optional<std::string> FindRoot(const SourceTree& tree) {
  for (const auto& place : CurrentStartPlaces()()) {
    fs::path dir = fs::path(place).lexically_normal();
    // Turns "/a/b/" into "/a/b"; otherwise the first parent step would only remove the slash and
    // the returned root could carry it.
    if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
    for (;;) {
      if (DeclaresModule(dir, tree)) return dir.string();
      const fs::path parent = dir.parent_path();
      // The file system root is its own parent, and a relative path ends in an empty one; both
      // stop the climb.
      if (parent == dir || parent.empty()) break;
      dir = parent;
    }
  }
  return std::nullopt;
}

}  // namespace stw::envfile

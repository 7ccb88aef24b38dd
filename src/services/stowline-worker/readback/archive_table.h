// The table verify and restore print: one line per archive with its result,
// repository, archive key and a last column, each column as wide as its
// widest cell, trailing blanks trimmed; and the run time of their summary.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace stw::readback {

class ArchiveTable {
 public:
  // result_width: the widest result word the command prints.
  ArchiveTable(std::ostream& out, size_t result_width) : out_(out), result_width_(result_width) {}
  // Makes room for a line with this repository and key.
  void Widen(std::string_view repo, std::string_view key);
  void Line(std::string_view result, std::string_view repo, std::string_view key,
            std::string_view last) const;

 private:
  std::ostream& out_;
  size_t result_width_;
  size_t repo_width_ = 10;  // "REPOSITORY"
  size_t key_width_ = 7;    // "ARCHIVE"
};

// The time since start in tenths of a second, as "1.2s".
std::string ElapsedText(std::chrono::steady_clock::time_point start);

}  // namespace stw::readback

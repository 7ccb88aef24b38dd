/*
 * Lays out the result table as plain text; callers widen the columns for the rows first and print
 * lines afterwards, since a line already written keeps its old widths.
 */
#include "services/stowline-worker/readback/archive_table.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/duration.h"
#include "platform/text/quote.h"

namespace stw::readback {

namespace {

// A name holding a control character is quoted, so that it cannot break or
// forge a line of the table.
std::string Cell(std::string_view name) {
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  return plain ? std::string(name) : text::Quote(name);
}

}  // namespace

void ArchiveTable::Widen(std::string_view repo, std::string_view key) {
  // Measured as printed, with any quotes and escapes.
  repo_width_ = std::max(repo_width_, Cell(repo).size());
  key_width_ = std::max(key_width_, key.size());
}

void ArchiveTable::Line(std::string_view result, std::string_view repo, std::string_view key,
                        std::string_view last) const {
  std::string text = fmt::format("{:<{}}  {:<{}}  {:<{}}  {}", result, result_width_, Cell(repo),
                                 repo_width_, key, key_width_, last);
  // For a blank line the search gives npos, and npos + 1 wraps to 0, so the whole text goes.
  text.erase(text.find_last_not_of(' ') + 1);
  out_ << text << '\n';
}

std::string ElapsedText(std::chrono::steady_clock::time_point start) {
  const auto elapsed =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Rounds to the nearest tenth: 1249 ms becomes 1200, 1250 ms becomes 1300.
  return text::FormatDuration(std::chrono::milliseconds((elapsed.count() + 50) / 100 * 100));
}

}  // namespace stw::readback

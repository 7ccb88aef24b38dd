// restore --list: what can be restored of each repository.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "platform/text/rfc3339.h"
#include "platform/text/size.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/readback/archive_table.h"
#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/restore_parts.h"
#include "services/stowline-worker/readback/restorer.h"
#include "services/stowline-worker/readback/stored_kind.h"

namespace stw::readback {

Status Restorer::List(const Context& ctx, const std::vector<std::string>& names) {
  const auto* generations = sink::CapabilityOf<sink::Generations>(sink_);
  STW_ASSIGN_OR_RETURN(const std::vector<state::Repo> rows, store_.Load(ctx));
  std::set<std::string> wanted;
  for (const auto& name : names) wanted.insert(text::ToLower(name));
  std::vector<std::array<std::string, 4>> lines;
  for (const auto& row : rows) {
    const StoredKind* kind = StoredKindOf(kinds_, row.FullName);
    if (kind != nullptr && kind->Restored() == Place::kInto) continue;  // with its repository
    if (row.ArchiveKey.empty() || (!names.empty() && !wanted.contains(row.FullName))) continue;
    wanted.erase(row.FullName);
    const Generation current = CurrentGeneration(row);
    lines.push_back({row.DisplayName, "current", text::FormatSize(current.Size()), current.Key()});
    if (generations != nullptr) {
      auto previous = PreviousGeneration(ctx, sink_, row, generations->PreviousKey(row.ArchiveKey));
      if (!previous) return Fail(previous.error());
      if (*previous) {
        lines.push_back(
            {row.DisplayName, "prev", text::FormatSize((*previous)->Size()), (*previous)->Key()});
      }
    }
    for (auto g = row.Generations.rbegin(); g != row.Generations.rend(); ++g) {
      const Generation kept = KeptGeneration(*g);
      lines.push_back({row.DisplayName, text::FormatRFC3339(g->Made, text::Zone::kUTC),
                       text::FormatSize(kept.Size()), kept.Key()});
    }
  }
  if (!wanted.empty()) return Fail(NoArchiveOf(wanted));
  if (lines.empty()) return nothingRecorded();
  size_t repo_width = std::string_view("REPOSITORY").size();
  for (const auto& line : lines) repo_width = std::max(repo_width, line[0].size());
  ArchiveTable table(out_, repo_width);
  for (const auto& line : lines) table.Widen(line[1], line[2]);
  table.Line("REPOSITORY", "GENERATION", "SIZE", "ARCHIVE");
  for (const auto& line : lines) table.Line(line[0], line[1], line[2], line[3]);
  out_ << "\nRestore one with --generation and its time (the start of it is enough when only "
          "one matches), or current or prev.\n";
  return Ok();
}

}  // namespace stw::readback

#include "services/stowline-worker/kinds/readings.h"

#include <array>

#include "services/stowline-worker/settings/gist.h"

namespace stw::kinds {

using namespace engine;

std::vector<size_t> PlanReadings(const Kind& kind, const Reading& reading, engine::Plan& plan,
                                 const Options& options, const std::vector<state::Repo>& rows,
                                 const RowFinder& find_row) {
  const std::string_view suffix = kind.RowSuffix();
  std::vector<size_t> to_verify;
  for (const Item& item : plan.items) {
    if (item.repo.Disabled) continue;               // GitHub blocks access to all of it
    if (settings::IsGistName(item.name)) continue;  // a gist has no issues, pulls or releases
    Item& read = plan.companions.emplace_back();
    read.kind = &kind;
    read.repo = item.repo;
    read.repo.FullName += suffix;
    read.name = item.name + std::string(suffix);
    if (auto key = StoredKey(reading.key(item.repo.Owner.Login, item.repo.Name), options)) {
      read.key = std::move(*key);
    } else {
      read.key_err = key.error();
    }
    if (const std::optional<size_t> row = find_row(read.name)) read.prev = &rows[*row];
    // It goes where its repository may go.
    if (item.act == Action::kWithhold) {
      read.act = Action::kWithhold;
      read.code = item.code;
      read.reason = item.reason;
      continue;
    }
    read.act = Action::kBackup;
    const bool forced = item.code == Code::kForced;
    read.code = forced ? Code::kForced : reading.check;
    read.reason = forced ? "forced: every listing is read again" : std::string(reading.says);
    if (read.prev != nullptr && !read.prev->ArchiveKey.empty())
      to_verify.push_back(plan.companions.size() - 1);
  }
  return to_verify;
}

Result<std::string> ReadStored(const Context& ctx, sink::Sink& sink, const state::Repo& row) {
  auto* reader = sink::CapabilityOf<sink::Reader>(sink);
  if (reader == nullptr) return Fail(Errorf("the sink cannot read archives back"));
  STW_ASSIGN_OR_RETURN(auto stream, reader->Open(ctx, row.ArchiveKey));
  sink::VerifyingReader verified(ctx, *stream, row.ArchiveSize, row.ArchiveSHA256);
  std::string out;
  std::array<char, 1 << 16> buf;
  for (;;) {
    STW_ASSIGN_OR_RETURN(const size_t n, verified.Read(buf.data(), buf.size()));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

}  // namespace stw::kinds

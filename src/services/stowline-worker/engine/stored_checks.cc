#include <fmt/format.h>

#include <semaphore>

#include "platform/text/strings.h"
#include "platform/workers/workers.h"
#include "services/stowline-worker/engine/plan_parts.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::engine {
namespace {

// A check of one stored archive of an item: its full bundle or archive
// (what says "" names), or an increment of its chain; false when the item
// is to be backed up, with why on the item.
bool CheckObject(const Engine& engine, const Context& ctx, Item& item, const std::string& key,
                 const std::string& want, int64_t want_size, std::string_view what,
                 bool verify_content, std::counting_semaphore<>& content_slots) {
  const auto to_backup = [&item, what](Code code, std::string stat, std::string reason) {
    item.act = Action::kBackup;
    item.code = code;
    item.stat = std::move(stat);
    item.reason = what.empty() ? std::move(reason) : fmt::format("{} ({})", reason, what);
    return false;
  };
  auto object = engine.Sink->Stat(ctx, key);
  if (!object) {
    if (Is(object.error(), sink::ErrNotFound)) {
      return to_backup(Code::kArchiveMissing, "not_found",
                       "the recorded archive is missing from the sink");
    }
    return to_backup(Code::kArchiveUnchecked, "error",
                     "the stored archive could not be checked: " + object.error().Message());
  }
  const auto differs = [&want](const std::string& sha256) {
    return text::CompareFold(sha256, want) != 0;
  };
  if (object->Size != want_size ||
      (!object->SHA256.empty() && !want.empty() && differs(object->SHA256))) {
    return to_backup(Code::kArchiveDiffers, "differs",
                     "the stored archive differs from the recorded one");
  }
  const auto* records = sink::CapabilityOf<sink::RecordsChecksums>(*engine.Sink);
  if (object->SHA256.empty() && !want.empty() && records != nullptr && records->Records()) {
    item.checksum_lost = true;
    return to_backup(Code::kArchiveDiffers, "differs",
                     "the stored archive has no recorded checksum");
  }
  if (verify_content) {
    if (want.empty()) {
      return to_backup(
          Code::kArchiveUnchecked, "error",
          "no checksum is recorded for the stored archive, so its content cannot be checked");
    }
    content_slots.acquire();
    auto content = sink::Digest(ctx, *engine.Sink, key, nullptr);
    content_slots.release();
    if (!content) {
      if (Is(content.error(), sink::ErrNotFound)) {
        return to_backup(Code::kArchiveMissing, "not_found",
                         "the recorded archive is missing from the sink");
      }
      return to_backup(Code::kArchiveUnchecked, "error",
                       "the stored archive could not be read back: " + content.error().Message());
    }
    if (content->Size != want_size || differs(content->SHA256)) {
      LoggerOf(engine).Error(
          ctx,
          "Stored archive is damaged: its content no longer has the SHA-256 recorded when it was stored",
          {{"repository", item.repo.FullName},
           {"key", key},
           {"recorded_sha256", text::ToLower(want)},
           {"content_sha256", content->SHA256},
           {"recorded_bytes", want_size},
           {"content_bytes", content->Size}});
      return to_backup(
          Code::kArchiveDamaged, "damaged",
          "the stored archive is damaged: its content no longer has the recorded SHA-256");
    }
  }
  return true;
}

// A stored-archive check of one item, its chain's increments included; the
// outcome stays on the item.
void CheckStored(const Engine& engine, const Context& ctx, Item& item, bool verify_content,
                 std::counting_semaphore<>& content_slots) {
  const state::Repo& prev = *item.prev;  // only recorded archives are checked
  verify_content = verify_content || item.recheck;
  if (!CheckObject(engine, ctx, item, item.key, prev.ArchiveSHA256, prev.ArchiveSize, "",
                   verify_content, content_slots))
    return;
  const auto& links = prev.Chain.Links;
  if (prev.ArchiveKey == item.key && state::ChainHeadsArchive(prev)) {
    for (size_t i = 1; i < links.size(); ++i) {
      if (links[i].Key.empty()) continue;
      if (!CheckObject(engine, ctx, item, links[i].Key, links[i].SHA256, links[i].Size,
                       "increment " + links[i].Key, verify_content, content_slots))
        return;
    }
  }
  item.stat = "match";
}

}  // namespace

void VerifyStored(const Engine& engine, const Context& ctx, std::vector<Item*>& items,
                  bool verify_content) {
  std::counting_semaphore<> content_slots(settings::kStoredContentReads);
  RunWorkers(items.size(), settings::kStoredChecks,
             [&](size_t i) { CheckStored(engine, ctx, *items[i], verify_content, content_slots); });
}
}  // namespace stw::engine

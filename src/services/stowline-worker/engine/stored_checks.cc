#include <semaphore>

#include "platform/text/strings.h"
#include "services/stowline-worker/engine/plan_parts.h"
#include "services/stowline-worker/engine/workers.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::engine {
namespace {

// A stored-archive check of one item; the outcome stays on the item.
void CheckStored(const Engine& engine, const Context& ctx, Item& item, bool verify_content,
                 std::counting_semaphore<>& content_slots) {
  const auto to_backup = [&item](Code code, std::string stat, std::string reason) {
    item.act = Action::kBackup;
    item.code = code;
    item.stat = std::move(stat);
    item.reason = std::move(reason);
  };
  auto object = engine.Sink->Stat(ctx, item.key);
  if (!object) {
    if (Is(object.error(), sink::ErrNotFound)) {
      return to_backup(Code::kArchiveMissing, "not_found",
                       "the recorded archive is missing from the sink");
    }
    return to_backup(Code::kArchiveUnchecked, "error",
                     "the stored archive could not be checked: " + object.error().Message());
  }
  const state::Repo& prev = *item.prev;  // only recorded archives are checked
  const std::string& want = prev.ArchiveSHA256;
  const auto differs = [&want](const std::string& sha256) {
    return text::CompareFold(sha256, want) != 0;
  };
  if (object->Size != prev.ArchiveSize ||
      (!object->SHA256.empty() && !want.empty() && differs(object->SHA256))) {
    return to_backup(Code::kArchiveDiffers, "differs",
                     "the stored archive differs from the recorded one");
  }
  const auto* records = sink::CapabilityOf<sink::RecordsChecksums>(*engine.Sink);
  if (object->SHA256.empty() && !want.empty() && records != nullptr && records->Records()) {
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
    auto content = sink::Digest(ctx, *engine.Sink, item.key, nullptr);
    content_slots.release();
    if (!content) {
      if (Is(content.error(), sink::ErrNotFound)) {
        return to_backup(Code::kArchiveMissing, "not_found",
                         "the recorded archive is missing from the sink");
      }
      return to_backup(Code::kArchiveUnchecked, "error",
                       "the stored archive could not be read back: " + content.error().Message());
    }
    if (content->Size != prev.ArchiveSize || differs(content->SHA256)) {
      LoggerOf(engine).Error(
          ctx,
          "Stored archive is damaged: its content no longer has the SHA-256 recorded when it was stored",
          {{"repository", item.repo.FullName},
           {"key", item.key},
           {"recorded_sha256", text::ToLower(want)},
           {"content_sha256", content->SHA256},
           {"recorded_bytes", prev.ArchiveSize},
           {"content_bytes", content->Size}});
      return to_backup(
          Code::kArchiveDamaged, "damaged",
          "the stored archive is damaged: its content no longer has the recorded SHA-256");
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

#include "services/stowline-worker/engine/making.h"

#include <cstdlib>

#include "platform/text/strings.h"
#include "services/stowline-worker/engine/chains.h"
#include "services/stowline-worker/engine/encryption.h"

namespace stw::engine {
namespace {

using Clock = std::chrono::steady_clock;

// A repository's archive, or that of a kind's own remote.
Made MakeGitArchive(const Engine& engine, const Options& options, const std::string& recipients,
                    const Context& ctx, Item& item) {
  Made made;
  made.item = &item;
  auto clone_spec = engine.Transport(ctx, item.repo);
  if (!clone_spec) {
    made.err = clone_spec.error();
    return made;
  }
  const std::string_view format = FormatOf(item, options);
  const std::optional<archive::Refs> base = IncrementBase(item, format, recipients);
  auto archive =
      engine.Archiver(ctx, SourceOf(item, *clone_spec), format, item.key, base ? &*base : nullptr);
  Status sealed = archive && !options.EncryptTo.empty()
                      ? EncryptArchive(ctx, options.EncryptTo, *archive)
                      : Ok();
  if (!archive) {
    made.err = archive.error();
  } else if (!sealed) {
    made.err = Errorf("encrypt the archive: {}", sealed.error());
  } else {
    made.archive = std::move(*archive);
  }
  return made;
}

}  // namespace

KindRun& RunOf(const KindRuns& runs, const Kind& kind) {
  for (const auto& [of, run] : runs) {
    if (of == &kind) return *run;
  }
  std::abort();
}

Made MakeProduct(const Engine& engine, const Options& options, const std::string& recipients,
                 const KindRuns& runs, const Context& ctx, Item& item) {
  const TimePoint start = NowOf(engine);
  const auto t0 = Clock::now();
  Made made;
  if (item.key_err) {
    made.item = &item;
    made.err = item.key_err;
  } else if (item.kind != nullptr && item.kind->Planned() == Way::kRead) {
    made = RunOf(runs, *item.kind).Make(ctx, item);
  } else {
    made = MakeGitArchive(engine, options, recipients, ctx, item);
  }
  made.start = start;
  made.duration = Clock::now() - t0;
  return made;
}

bool SameContent(const Item& item, const archive::Archive& archive, std::string_view recipients) {
  const state::Repo& prev = *item.prev;
  if (prev.EncryptedTo != recipients) return false;
  if (state::ChainHeadsArchive(prev) && !archive.Refs.empty())
    return archive.Refs == prev.Chain.RefsAfter(prev.Chain.Links.size());
  return text::CompareFold(archive.SHA256, prev.ArchiveSHA256) == 0;
}

}  // namespace stw::engine

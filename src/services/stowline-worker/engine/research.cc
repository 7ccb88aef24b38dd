/*
 * Probes a random share of the planned repositories and later turns the plan and the run's results
 * into samples. RunProbes leaves its findings in the plan's items, where Samples reads them, so it
 * has to come first; Engine::Run makes the backup between the two. Samples also covers items that
 * were not drawn.
 */
#include "services/stowline-worker/engine/research.h"

#include <random>

#include "platform/workers/workers.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::engine {

void RunProbes(const Engine& engine, const Context& ctx, Plan& plan, const Research& research) {
  std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int> draw(0, research.SampleEvery - 1);
  std::vector<Item*> chosen;
  for (auto& item : plan.items) {
    // Each repository is drawn on its own, so the share is an average: SampleEvery 10 picks about
    // one in ten. The caller ensures SampleEvery is positive, which the range 0 to SampleEvery - 1
    // needs.
    if (!item.repo.Disabled && draw(random) == 0) chosen.push_back(&item);
  }
  const auto timeout = research.ProbeTimeout;
  RunWorkers(chosen.size(), settings::kResearchProbes, [&](size_t i) {
    // Each index is a different item, so workers never write to the same one.
    Item& item = *chosen[i];
    item.probed = true;
    auto [probe_ctx, cancel] =
        WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(timeout));
    auto clone_spec = engine.Transport(probe_ctx, item.repo);
    auto probe = clone_spec ? research.Probe(probe_ctx, SourceOf(item, *clone_spec))
                            : stw::Result<archive::ProbeResult>(Fail(clone_spec.error()));
    if (probe) {
      item.head = probe->Head;
      item.refs = probe->Fingerprint;
    } else {
      // Only the probe's own expired deadline counts as a timeout; a transport error or a
      // cancelled run is "failed".
      item.probe_err = Is(probe_ctx.Err(), ErrDeadlineExceeded) ? "timeout" : "failed";
    }
  });
}

std::vector<ResearchSample> Samples(const Plan& plan,
                                    const std::map<std::string, RepoResult>& results) {
  std::vector<ResearchSample> samples;
  for (const auto& item : plan.items) {
    if (item.repo.ID == 0) continue;
    ResearchSample s;
    s.RepoID = item.repo.ID;
    s.Reason = CodeName(item.code);
    s.StatOutcome = item.stat;
    s.PushedAt = item.repo.PushedAt;
    s.SizeKB = item.repo.Size;
    s.Probed = item.probed;
    s.Head = item.head;
    s.Refs = item.refs;
    s.ProbeError = item.probe_err;
    if (item.prev != nullptr) s.PriorPushedAt = item.prev->PushedAt;
    if (auto it = results.find(item.name); it != results.end()) {
      s.Status = it->second.Status;
      s.ClonedBytes = it->second.ClonedBytes;
      s.ArchiveBytes = it->second.ArchiveSize;
      s.Phases = it->second.Phases;
    }
    samples.push_back(std::move(s));
  }
  return samples;
}

}  // namespace stw::engine

#include "services/stowline-worker/archive/maker.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "platform/files/dir_guard.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/increments.h"
#include "services/stowline-worker/archive/mirror.h"
#include "services/stowline-worker/archive/pull_refs.h"
#include "services/stowline-worker/archive/tarball_check.h"
#include "services/stowline-worker/archive/workdir.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::archive {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kProbeMaxStdout = int64_t{64} * 1024 * 1024;

// Whether a failed packing points at the mirror: git refused what it holds.
// An empty repository, a default branch without a commit, a time-out or the
// run's end say nothing about the mirror.
bool MirrorAtFault(const Context& ctx, const Error& err) {
  const auto* run = As<gitexec::Error>(err);
  return run != nullptr && !run->TimedOut && !ctx.Err();
}

bool ValidKey(std::string_view key) {
  return !key.empty() && key != "." && key != ".." &&
         key.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

void Archive::Remove() { work_dir_ = files::DirGuard(); }

gitexec::Runner Maker::SourceRunner(const Source& source) const {
  gitexec::Runner runner = Git;
  runner.Config.insert(runner.Config.end(), source.Config.begin(), source.Config.end());
  runner.Secrets.insert(runner.Secrets.end(), source.Secrets.begin(), source.Secrets.end());
  // Keeps macOS tar from adding resource-fork entries; harmless elsewhere.
  runner.Env.emplace_back("COPYFILE_DISABLE=1");
  return runner;
}

struct Maker::Packed {
  std::string head;
  archive::Refs refs;  // listed from a kept mirror's bundles only
  bool increment = false;
  bool nothing_new = false;
  std::string pull_refs;  // their fingerprint, when kept
};

Result<Archive> Maker::Make(const Context& ctx, const Source& source, std::string_view format,
                            std::string_view key, const Refs* base) const {
  const std::string& name = source.Repository;
  if (format != settings::kBundle && format != settings::kTarball) {
    return Fail(Errorf("archive {}: unknown format {}", name, text::Quote(format)));
  }
  if (!ValidKey(key)) return Fail(Errorf("archive {}: invalid key {}", name, text::Quote(key)));
  auto root = TempRoot(TempDir, true);
  if (!root) return Fail(Errorf("archive {}: create temporary directory: {}", name, root.error()));
  auto dir = MakeWorkDir(*root, "stw-" + std::string(key) + "-");
  if (!dir) return Fail(Errorf("archive {}: create temporary directory: {}", name, dir.error()));
  files::DirGuard guard(*dir);

  const gitexec::Runner source_runner = SourceRunner(source);
  const std::string path = (fs::path(*dir) / std::string(key)).string();
  Packed packed;
  const std::shared_ptr<const stw::Clock> clock = OrSystemClock(Clock);
  const auto clone_start = clock->Now();
  std::chrono::nanoseconds clone_duration{0};
  stw::Clock::TimePoint pack_start;
  int64_t cloned_bytes = 0;
  std::string renewed;
  std::optional<LFSObjects> lfs;
  const bool pulls = KeepsPullRefs(format);
  if (MirrorDir.empty()) {
    const std::string clone = (fs::path(*dir) / "repo.git").string();
    std::vector<std::string> args{"clone", "--bare", "--quiet"};
    if (pulls) args.insert(args.end(), {"--config", std::string(kPullHeadsFetchConfig)});
    args.insert(args.end(), {"--", source.URL, clone});
    const Status cloned = gitexec::Retry(ctx, Retry, [&](const Context& attempt) -> Status {
      std::error_code ec;
      fs::remove_all(clone, ec);
      if (ec) return Fail(OSErrorf("remove", clone, ec.value()));
      return source_runner.Exec(attempt, *dir, args);
    });
    clone_duration = clock->Now() - clone_start;
    if (!cloned) return Fail(Errorf("clone {}: {}", name, cloned.error()));
    pack_start = clock->Now();
    STW_TRY(Pack(ctx, source_runner, clone, source, format, path, nullptr, packed));
    cloned_bytes = RegularFileBytes(clone);
    if (LFS) {
      STW_ASSIGN_OR_RETURN(lfs, FetchLFS(ctx, source_runner, clone, source.URL, *LFSHTTP));
    }
  } else {
    const Mirrors mirrors(MirrorDir);
    const std::string mirror_name = MirrorName(key);
    auto held = mirrors.Lock(ctx, mirror_name);
    if (!held) return Fail(Errorf("lock the mirror of {}: {}", name, held.error()));
    STW_TRY_WRAP(mirrors.Adopt(ctx, mirror_name, FormerMirrorName(key)), "adopt the mirror of {}",
                 name);
    auto kept = mirrors.Update(ctx, source_runner, Retry, mirror_name, source.URL, pulls);
    if (!kept) return Fail(Errorf("update the mirror of {}: {}", name, kept.error()));
    clone_duration = clock->Now() - clone_start;
    pack_start = clock->Now();
    Status made = Pack(ctx, InRepository(source_runner, kept->Path), kept->Path, source, format,
                       path, base, packed);
    if (!made && MirrorAtFault(ctx, made.error())) {
      // What the mirror holds does not make a sound archive: it is made
      // again from a fresh clone, once.
      const Error damaged = made.error();
      STW_TRY_WRAP(mirrors.Remove(mirror_name), "remove the damaged mirror of {}", name);
      kept = mirrors.Update(ctx, source_runner, Retry, mirror_name, source.URL, pulls);
      if (!kept) return Fail(Errorf("update the mirror of {}: {}", name, kept.error()));
      kept->Renewed = "the archive made from it failed its checks: " + damaged.Message();
      packed = Packed{};
      made = Pack(ctx, InRepository(source_runner, kept->Path), kept->Path, source, format, path,
                  base, packed);
    }
    STW_TRY(std::move(made));
    cloned_bytes = kept->FetchedBytes;
    // Fetched while the mirror is held: its store is read after that.
    if (LFS) {
      STW_ASSIGN_OR_RETURN(lfs, FetchLFS(ctx, InRepository(source_runner, kept->Path), kept->Path,
                                         source.URL, *LFSHTTP));
    }
    renewed = std::move(kept->Renewed);
  }

  Archive archive(guard.Release());
  if (!packed.nothing_new) {
    auto digest = crypto::DigestFile(ctx, path);
    if (!digest) return Fail(Errorf("checksum archive of {}: {}", name, digest.error()));
    archive.Path = path;
    archive.SHA256 = digest->sha256;
    archive.Size = digest->size;
  }
  archive.PackDuration = clock->Now() - pack_start;
  archive.LFS = std::move(lfs);
  archive.CloneDuration = clone_duration;
  archive.HeadCommit = std::move(packed.head);
  archive.Refs = std::move(packed.refs);
  archive.Increment = packed.increment;
  archive.NothingNew = packed.nothing_new;
  archive.PullRefs = std::move(packed.pull_refs);
  archive.ClonedBytes = cloned_bytes;
  archive.FromMirror = !MirrorDir.empty();
  archive.MirrorRenewed = std::move(renewed);
  return archive;
}

Status Maker::Pack(const Context& ctx, const gitexec::Runner& runner, const std::string& repo,
                   const Source& source, std::string_view format, const std::string& path,
                   const Refs* base, Packed& packed) const {
  const std::string& name = source.Repository;
  // A bundle from a kept mirror records its refs for the chain (a bundle
  // cannot say that a ref was deleted); the one listing also says whether
  // there is anything to archive.
  const bool chained = format == settings::kBundle && !MirrorDir.empty();
  const bool pulls = KeepsPullRefs(format);
  if (pulls) STW_TRY_WRAP(DropStrayPullRefs(ctx, runner, repo), "inspect {}", name);
  if (chained) {
    auto listed = ListRefs(ctx, runner, repo, pulls);
    if (!listed) return Fail(Errorf("inspect {}: {}", name, listed.error()));
    if (listed->empty()) return Fail(Error(ErrEmpty));
    packed.refs = std::move(*listed);
    if (pulls) packed.pull_refs = PullRefsFingerprint(packed.refs);
  } else {
    auto [refs, refs_err] = runner.Run(
        ctx, repo, {"for-each-ref", "--count=1", "--format=%(refname)", "refs/heads", "refs/tags"});
    if (refs_err) return Fail(Errorf("inspect {}: {}", name, refs_err));
    if (text::TrimSpace(refs.Stdout).empty()) return Fail(Error(ErrEmpty));
    if (pulls) {
      auto listed = ListRefs(ctx, runner, repo, true);
      if (!listed) return Fail(Errorf("inspect {}: {}", name, listed.error()));
      packed.pull_refs = PullRefsFingerprint(*listed);
    }
  }

  std::string& head = packed.head;
  if (auto [rev, rev_err] =
          runner.Run(ctx, repo, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
      !rev_err) {
    head = std::string(text::TrimSpace(rev.Stdout));
  }
  if (chained && !head.empty()) packed.refs.emplace("HEAD", head);

  if (format == settings::kBundle) {
    if (base != nullptr && chained) {
      auto made = PackIncrement(ctx, runner, repo, path, *base, packed);
      if (!made) return Fail(Errorf("bundle {}: {}", name, made.error()));
      if (*made) return Ok();
    }
    std::vector<std::string> args = BundleRefs(path, head);
    STW_TRY_WRAP(runner.Exec(ctx, repo, args), "bundle {}", name);
    STW_TRY_WRAP(runner.Exec(ctx, repo, {"bundle", "verify", "--quiet", path}),
                 "verify bundle of {}", name);
    return Ok();
  }
  if (head.empty()) {
    return Fail(Errorf("archive {}: the default branch has no commit to snapshot", name));
  }
  const std::string prefix = (source.Name.empty() ? "repository" : source.Name) + "/";
  STW_TRY_WRAP(
      runner.Exec(ctx, repo,
                  {"archive", "--format=tar.gz", "--prefix=" + prefix, "-o", path, "HEAD"}),
      "archive {}", name);
  return Ok();
}

Result<bool> Maker::PackIncrement(const Context& ctx, const gitexec::Runner& runner,
                                  const std::string& repo, const std::string& path,
                                  const Refs& base, Packed& packed) const {
  std::set<std::string_view> objects;
  for (const auto& [ref, object] : base) objects.insert(object);
  if (objects.size() > settings::kMaxPrerequisites) return false;
  // The base's objects that the mirror lost (a branch rewritten before it
  // was cloned afresh) are left out: the increment then carries more.
  std::vector<std::string> args = BundleRefs(path, packed.head);
  args.insert(args.end(), {"--ignore-missing", "--not"});
  args.insert(args.end(), objects.begin(), objects.end());
  packed.increment = true;
  if (auto [made, err] = runner.Run(ctx, repo, args); err) {
    // Refs that moved back, were deleted or now name old objects: the
    // chain's record of the refs is the whole change.
    const auto* run = As<gitexec::Error>(err);
    if (run != nullptr &&
        run->Stderr.find("Refusing to create empty bundle") != std::string::npos) {
      packed.nothing_new = true;
      return true;
    }
    return Fail(Errorf("make the increment: {}", err));
  }
  // Verified where its prerequisites are.
  STW_TRY_WRAP(runner.Exec(ctx, repo, {"bundle", "verify", "--quiet", path}),
               "verify the increment");
  return true;
}

std::vector<std::string> Maker::BundleRefs(const std::string& path, const std::string& head) const {
  std::vector<std::string> args{"bundle", "create", "--quiet", path, "--branches", "--tags"};
  if (PullRefs) args.push_back("--glob=" + std::string(kPullHeads));
  if (!head.empty()) args.emplace_back("HEAD");
  return args;
}

Status Maker::ForgetMirror(std::string_view key) const {
  if (MirrorDir.empty()) return Ok();
  const Mirrors mirrors(MirrorDir);
  const std::string name = MirrorName(key);
  {
    STW_ASSIGN_OR_RETURN(const files::FileLock held, mirrors.Lock(Background(), name));
    STW_TRY(mirrors.Remove(name));
  }
  // One an earlier worker named otherwise, never adopted, goes too.
  const std::string former = FormerMirrorName(key);
  std::error_code ec;
  if (!fs::exists(mirrors.PathOf(former), ec)) return Ok();
  STW_ASSIGN_OR_RETURN(const files::FileLock held, mirrors.Lock(Background(), former));
  return mirrors.Remove(former);
}

std::pair<int, int64_t> Maker::MirrorSize() const {
  if (MirrorDir.empty()) return {0, 0};
  return Mirrors(MirrorDir).Size();
}

Result<ProbeResult> Maker::Probe(const Context& ctx, const Source& source) const {
  gitexec::Runner runner = SourceRunner(source);
  runner.MaxStdout = kProbeMaxStdout;
  auto [listing, err] =
      runner.Run(ctx, fs::temp_directory_path().string(), {"ls-remote", "--", source.URL});
  if (err) return Fail(Errorf("ls-remote {}: {}", source.Repository, err));
  ProbeResult probe;
  std::vector<std::string> refs;
  for (const auto& line : text::Split(text::TrimSpace(listing.Stdout), '\n')) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string object = line.substr(0, tab);
    const std::string ref = line.substr(tab + 1);
    if (ref == "HEAD") {
      probe.Head = object;
    } else if (ref.starts_with("refs/heads/") || ref.starts_with("refs/tags/")) {
      refs.push_back(fmt::format("{} {}", object, ref));
    }
  }
  std::sort(refs.begin(), refs.end());
  std::string joined;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i) joined += '\n';
    joined += refs[i];
  }
  probe.Fingerprint = crypto::Sha256Hex(joined);
  return probe;
}

Result<std::string> Maker::ProbePullRefs(const Context& ctx, const Source& source) const {
  gitexec::Runner runner = SourceRunner(source);
  runner.MaxStdout = kProbeMaxStdout;
  auto [listing, err] = runner.Run(ctx, fs::temp_directory_path().string(),
                                   {"ls-remote", "--", source.URL, std::string(kPullHeads)});
  if (err) return Fail(Errorf("ls-remote {}: {}", source.Repository, err));
  return PullRefsFingerprint(PullHeadsOf(listing.Stdout));
}

Status Maker::Check(const Context& ctx, const std::string& path, std::string_view format) const {
  if (format == settings::kBundle) return CheckBundle(ctx, path, {}, nullptr);
  if (format == settings::kTarball) return CheckTarball(ctx, path);
  return Fail(Errorf("check {}: unknown format {}", path, text::Quote(format)));
}

Status Maker::CheckChain(const Context& ctx, const std::string& path,
                         const std::vector<std::string>& increments, const Refs& changes) const {
  return CheckBundle(ctx, path, increments, &changes);
}

Status Maker::CheckBundle(const Context& ctx, const std::string& path,
                          const std::vector<std::string>& increments, const Refs* changes) const {
  std::error_code ec;
  const std::string bundle = fs::absolute(path, ec).string();
  if (ec) return Fail(OSErrorf("getwd", "", ec.value()));
  STW_ASSIGN_OR_RETURN(const std::string dir, NewWorkDir("stw-check-"));
  files::DirGuard guard(dir);
  const std::string clone = (fs::path(dir) / "repo.git").string();
  // A mirror clone takes every ref the bundle holds, pull-request heads too,
  // so that fsck reaches all of their objects.
  STW_TRY_WRAP(Git.Exec(ctx, dir, {"clone", "--mirror", "--quiet", "--", bundle, clone}),
               "clone the bundle");
  if (changes != nullptr) STW_TRY(ApplyIncrements(ctx, Git, clone, increments, *changes));
  STW_TRY_WRAP(Git.Exec(ctx, clone, {"fsck", "--full", "--no-dangling", "--no-progress"}),
               "git fsck");
  return Ok();
}

Result<std::string> Maker::NewWorkDir(std::string_view prefix) const {
  STW_ASSIGN_OR_RETURN(const std::string root, TempRoot(TempDir, true));
  return MakeWorkDir(root, prefix);
}

std::pair<int, Error> Maker::RemoveStale(std::chrono::nanoseconds max_age) const {
  auto root = TempRoot(TempDir, false);
  if (!root) return {0, root.error()};
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {0, {}};
    return {0, OSErrorf("open", *root, ec.value())};
  }
  const auto cutoff = fs::file_time_type::clock::now() -
                      std::chrono::duration_cast<fs::file_time_type::duration>(max_age);
  int removed = 0;
  for (const auto& entry : it) {
    if (!entry.path().filename().string().starts_with("stw-")) continue;
    std::error_code entry_ec;
    if (!entry.is_directory(entry_ec) || entry.is_symlink(entry_ec) || entry_ec) continue;
    const auto modified = entry.last_write_time(entry_ec);
    if (entry_ec || modified > cutoff) continue;
    fs::remove_all(entry.path(), entry_ec);
    if (entry_ec) return {removed, OSErrorf("remove", entry.path().string(), entry_ec.value())};
    ++removed;
  }
  return {removed, {}};
}

}  // namespace stw::archive

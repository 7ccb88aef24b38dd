#include "services/stowline-worker/archive/mirror.h"

#include <filesystem>
#include <fstream>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/format.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/archive/pull_refs.h"
#include "services/stowline-worker/archive/workdir.h"

namespace stw::archive {
namespace {

namespace fs = std::filesystem;

// Present while a fetch runs: a mirror that has it was left by an
// interrupted update, and its refs may be half moved.
constexpr std::string_view kUpdating = "stowline-updating";
// The SHA-256 of the address a mirror follows: the address itself may carry
// credentials and is never written.
constexpr std::string_view kOriginKey = "stowline.origin";
// A clone is made under this name and renamed into place once whole.
constexpr std::string_view kPartialPrefix = ".~stw-";
constexpr std::string_view kMirrorSuffix = ".git";

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(OSErrorf("remove", path, ec.value()));
  return Ok();
}

// Whether a fetch that failed with err leaves the mirror as it was: the
// network, the remote's refusal or the run's end, not the mirror.
bool LeavesMirrorWhole(const Context& ctx, const Error& err) {
  if (ctx.Err()) return true;
  if (const auto* run = As<gitexec::Error>(err); run != nullptr && run->TimedOut) return true;
  return gitexec::IsTransient(err) || gitexec::RemoteRefused(err);
}

// The branch the remote's HEAD names, from `ls-remote --symref`; empty when
// it names none.
std::string SymbolicHead(std::string_view listing) {
  for (const auto& line : text::Split(listing, '\n')) {
    if (!line.starts_with("ref: ")) continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.substr(tab + 1) != "HEAD") continue;
    return line.substr(5, tab - 5);
  }
  return "";
}

}  // namespace

gitexec::Runner InRepository(const gitexec::Runner& git, const std::string& path) {
  gitexec::Runner runner = git;
  runner.Env.push_back("GIT_DIR=" + path);
  return runner;
}

std::string MirrorName(std::string_view key) {
  const std::string_view plain = PlainKey(key);
  for (const std::string_view format : {settings::kBundle, settings::kTarball}) {
    const std::string extension = "." + std::string(Extension(format));
    if (plain.ends_with(extension))
      return std::string(plain.substr(0, plain.size() - extension.size()));
  }
  return std::string(plain);
}

std::string FormerMirrorName(std::string_view key) {
  return std::string(PlainKey(key)) + std::string(kEncryptedSuffix);
}

Status Mirrors::Adopt(const Context& ctx, std::string_view name, std::string_view former) const {
  const std::string path = PathOf(name);
  const std::string old = PathOf(former);
  std::error_code ec;
  if (former == name || fs::exists(path, ec) || !fs::exists(old, ec)) return Ok();
  STW_ASSIGN_OR_RETURN(const files::FileLock held, Lock(ctx, former));
  fs::rename(old, path, ec);
  // Forgotten while the lock was awaited: there is nothing to adopt, and
  // the mirror is cloned afresh.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(OSErrorf("rename", old, ec.value()));
  return Ok();
}

std::string Mirrors::PathOf(std::string_view name) const {
  return (fs::path(dir_) / (std::string(name) + std::string(kMirrorSuffix))).string();
}

std::string Mirrors::Distrust(const Context& ctx, const gitexec::Runner& git,
                              const std::string& path, const std::string& url) const {
  std::error_code ec;
  if (fs::exists(fs::path(path) / kUpdating, ec)) return "an earlier update of it did not finish";
  auto [origin, err] =
      InRepository(git, path).Run(ctx, path, {"config", "--get", std::string(kOriginKey)});
  if (err) return "it records no origin address";
  if (text::TrimSpace(origin.Stdout) != crypto::Sha256Hex(url)) return "its origin address changed";
  return "";
}

Result<KeptMirror> Mirrors::Update(const Context& ctx, const gitexec::Runner& git,
                                   const gitexec::RetryPolicy& retry, std::string_view name,
                                   const std::string& url, bool pulls) const {
  const std::string path = PathOf(name);
  std::error_code ec;
  if (!fs::exists(path, ec)) return Clone(ctx, git, retry, name, url, pulls);
  if (std::string reason = Distrust(ctx, git, path, url); !reason.empty()) {
    STW_TRY(RemoveTree(path));
    auto cloned = Clone(ctx, git, retry, name, url, pulls);
    if (cloned) cloned->Renewed = std::move(reason);
    return cloned;
  }

  const gitexec::Runner mirror = InRepository(git, path);
  const std::string marker = (fs::path(path) / kUpdating).string();
  if (!std::ofstream(marker)) return Fail(Errorf("mark mirror {} as updating", path));
  const int64_t before = RegularFileBytes(path);
  // Atomic: a failed fetch moves no ref. FETCH_HEAD would name the address.
  std::vector<std::string> fetch{"fetch",
                                 "--prune",
                                 "--atomic",
                                 "--quiet",
                                 "--no-write-fetch-head",
                                 "--",
                                 url,
                                 "+refs/heads/*:refs/heads/*",
                                 "+refs/tags/*:refs/tags/*"};
  if (pulls) fetch.emplace_back(kPullHeadsRefspec);
  const Status fetched = gitexec::Retry(ctx, retry, [&](const Context& attempt) -> Status {
    return mirror.Exec(attempt, path, fetch);
  });
  Status head = Ok();
  if (fetched) {
    auto [listing, err] =
        mirror.RunWithRetry(ctx, retry, path, {"ls-remote", "--symref", "--", url, "HEAD"});
    if (err) {
      head = Fail(err);
    } else if (const std::string branch = SymbolicHead(listing.Stdout); !branch.empty()) {
      head = mirror.Exec(ctx, path, {"symbolic-ref", "HEAD", branch});
    }
  }
  const Error failed = !fetched ? fetched.error() : (!head ? head.error() : Error());
  if (!failed) {
    fs::remove(marker, ec);
    if (ec) return Fail(OSErrorf("remove", marker, ec.value()));
    return KeptMirror{path, std::max<int64_t>(0, RegularFileBytes(path) - before), ""};
  }
  if (LeavesMirrorWhole(ctx, failed)) {
    fs::remove(marker, ec);
    return Fail(Errorf("fetch: {}", failed));
  }
  STW_TRY(RemoveTree(path));
  auto cloned = Clone(ctx, git, retry, name, url, pulls);
  if (cloned) cloned->Renewed = "its fetch failed: " + failed.Message();
  return cloned;
}

Result<KeptMirror> Mirrors::Clone(const Context& ctx, const gitexec::Runner& git,
                                  const gitexec::RetryPolicy& retry, std::string_view name,
                                  const std::string& url, bool pulls) const {
  STW_ASSIGN_OR_RETURN(const std::string root, TempRoot(dir_, true));
  const std::string partial = (fs::path(root) / (std::string(kPartialPrefix) + std::string(name) +
                                                 std::string(kMirrorSuffix)))
                                  .string();
  // Collection runs inside a fetch, never behind the run's back. A mirror
  // runs no hooks: no template, so none of git's samples count as fetched.
  std::vector<std::string> clone{"clone",    "--bare",
                                 "--quiet",  "--template=",
                                 "--config", std::string(kOriginKey) + "=" + crypto::Sha256Hex(url),
                                 "--config", "gc.autoDetach=false"};
  if (pulls) clone.insert(clone.end(), {"--config", std::string(kPullHeadsFetchConfig)});
  clone.insert(clone.end(), {"--", url, partial});
  const Status cloned = gitexec::Retry(ctx, retry, [&](const Context& attempt) -> Status {
    STW_TRY(RemoveTree(partial));
    return git.Exec(attempt, root, clone);
  });
  if (!cloned) {
    (void)RemoveTree(partial);
    return Fail(Errorf("clone: {}", cloned.error()));
  }
  // Fetches name the address each time; the mirror keeps only its digest.
  if (Status forgotten =
          InRepository(git, partial).Exec(ctx, partial, {"remote", "remove", "origin"});
      !forgotten) {
    (void)RemoveTree(partial);
    return Fail(Errorf("set up the mirror: {}", forgotten.error()));
  }
  const std::string path = PathOf(name);
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) {
    (void)RemoveTree(partial);
    return Fail(OSErrorf("rename", partial, ec.value()));
  }
  return KeptMirror{path, RegularFileBytes(path), ""};
}

Result<files::FileLock> Mirrors::Lock(const Context& ctx, std::string_view name) const {
  STW_ASSIGN_OR_RETURN(const std::string root, TempRoot(dir_, true));
  // Lock files stay: removing one while another process waits on it would
  // let two hold the mirror.
  return files::FileLock::Acquire(ctx, (fs::path(root) / (std::string(name) + ".lock")).string());
}

Status Mirrors::Remove(std::string_view name) const { return RemoveTree(PathOf(name)); }

std::pair<int, int64_t> Mirrors::Size() const {
  int count = 0;
  int64_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with(kPartialPrefix) || !file.ends_with(kMirrorSuffix)) continue;
    ++count;
    bytes += RegularFileBytes(entry.path().string());
  }
  return {count, bytes};
}

}  // namespace stw::archive

/*
 * Checks stored archives against the state and reports one line for each, then a summary and
 * advice on what to do about failures. Run loads the state's rows, builds a list of targets, and
 * passes them one at a time to Check, which reads the content back, compares it and, unless only
 * hashes are wanted, restores it. A failure is looked at again through ChangedSince, because a
 * backup may replace an archive while the check is running. Findings are values of one enum, which
 * drives the printed word, the counters and the exit status.
 */
#include "services/stowline-worker/internal/app/verifier.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "platform/files/fd.h"
#include "platform/text/duration.h"
#include "platform/text/size.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/internal/app/command.h"

namespace stw::app {
namespace {

namespace fs = std::filesystem;

// The result of checking one archive, in the order the summary counts them.
enum class Finding {
  // The values index the counters in Run, so they must start at zero and stay without gaps.
  kOK,
  kDamaged,
  kCorrupt,
  kMissing,
  kUnreadable,
  kUnchecked,
  kChecksum,
  kUncommitted,
  kChanged,
};

// Must hold every Finding in the enum's order: its size is the size of the counter array, so a
// value left out here could index past the end.
constexpr std::array kFindings = {Finding::kOK,       Finding::kDamaged,     Finding::kCorrupt,
                                  Finding::kMissing,  Finding::kUnreadable,  Finding::kUnchecked,
                                  Finding::kChecksum, Finding::kUncommitted, Finding::kChanged};

// The words are printed in the result column, which Run makes 11 characters wide to fit the
// longest, "uncommitted".
std::string_view Word(Finding finding) {
  switch (finding) {
    case Finding::kOK:
      return "ok";
    case Finding::kDamaged:
      return "damaged";
    case Finding::kCorrupt:
      return "corrupt";
    case Finding::kMissing:
      return "missing";
    case Finding::kUnreadable:
      return "unreadable";
    case Finding::kUnchecked:
      return "unchecked";
    case Finding::kChecksum:
      return "checksum";
    case Finding::kUncommitted:
      return "uncommitted";
    case Finding::kChanged:
      return "changed";
  }
  // Reached only by a value that is no enumerator; having no default lets compilers warn when a
  // new one is not handled.
  return "";
}

// The findings that fail the check (exit status 1).
bool IsFailure(Finding finding) {
  switch (finding) {
    case Finding::kDamaged:
    case Finding::kCorrupt:
    case Finding::kMissing:
    case Finding::kUnreadable:
    case Finding::kUnchecked:
    case Finding::kChecksum:
      return true;
    case Finding::kOK:
    case Finding::kUncommitted:
    case Finding::kChanged:
      return false;
  }
  return false;
}

// Shortens a digest for messages only; comparisons use the full text. A 64-character digest
// becomes its first 12 characters and "...", and one of 12 or fewer is returned whole.
std::string Short(const std::string& digest) {
  return digest.size() > 12 ? digest.substr(0, 12) + "..." : digest;
}

// A file that the read-back copies into, in a private directory removed on
// every way out.
class TempArchive {
 public:
  static Result<std::unique_ptr<TempArchive>> Create(const archive::Maker& maker) {
    STW_ASSIGN_OR_RETURN(std::string dir, maker.NewWorkDir("stw-verify-"));
    // The object owns the directory before the file is opened, so a failed open still removes the
    // directory.
    auto temp = std::unique_ptr<TempArchive>(new TempArchive(std::move(dir)));
    // O_EXCL refuses a file that already exists, and mode 0600 keeps the archive's content to its
    // owner.
    STW_ASSIGN_OR_RETURN(temp->fd_, files::Open(temp->Path(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    return temp;
  }
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  ~TempArchive() {
    fd_.Reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // failure is ignored.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path() const { return (fs::path(dir_) / "archive").string(); }
  Status Write(std::string_view data) { return files::WriteAll(fd_.get(), data, Path()); }
  // Must come before the file is restored from, as closing can report a write error that earlier
  // writes did not.
  Status Close() { return fd_.Close(Path()); }

 private:
  explicit TempArchive(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  files::UniqueFd fd_;
};

}  // namespace

// One archive to check and what it is expected to be. For a current archive the hash and size come
// from the state's row, for a previous generation from the sink's Stat. An empty sha256 means that
// nothing was recorded, and then the size is not compared either.
struct Verifier::Target {
  state::Repo repo;
  std::string key;
  std::string sha256;
  int64_t size = 0;
  bool previous = false;
};

// The outcome for one target; bytes is the content read, and stays 0 when the read-back never
// started or failed.
struct Verifier::Checked {
  Finding result;
  std::string detail;
  int64_t bytes = 0;
};

// out, store and sink are kept as references and must outlive the verifier.
Verifier::Verifier(std::ostream& out, state::Store& store, sink::Sink& sink, archive::Maker maker,
                   bool hash_only, std::set<std::string> uncommitted)
    : out_(out),
      store_(store),
      sink_(sink),
      maker_(std::move(maker)),
      hash_only_(hash_only),
      uncommitted_(std::move(uncommitted)) {}

// An empty only list checks everything. The result is Ok when no finding is a failure, exit status
// 1 when some are, and an error when the state cannot be loaded, a name matches no archive or the
// context ends.
Status Verifier::Run(const Context& ctx, const std::vector<std::string>& only) {
  const auto start = std::chrono::steady_clock::now();
  STW_ASSIGN_OR_RETURN(const std::vector<state::Repo> rows, store_.Load(ctx));
  std::set<std::string> wanted;
  for (const auto& name : only) wanted.insert(text::ToLower(name));
  // Decided before the loop, because the loop erases matched names and an emptied set would
  // otherwise read as "check everything".
  const bool everything = wanted.empty();
  // Null when the sink keeps no previous generations; current archives are then the only targets.
  const auto* generations = sink::CapabilityOf<sink::Generations>(sink_);
  std::vector<Target> targets;
  for (const auto& row : rows) {
    if (row.ArchiveKey.empty() || (!everything && !wanted.contains(row.FullName))) continue;
    wanted.erase(row.FullName);
    targets.push_back({row, row.ArchiveKey, row.ArchiveSHA256, row.ArchiveSize, false});
    if (generations != nullptr) {
      // A failed Stat is not reported: a repository may have no previous generation yet.
      if (auto prev = sink_.Stat(ctx, generations->PreviousKey(row.ArchiveKey))) {
        targets.push_back({row, prev->Key, prev->SHA256, prev->Size, true});
      }
    }
  }
  // What is left matched no row with an archive. A repository that is in the state but has no
  // archive key also ends up here.
  if (!wanted.empty()) {
    const std::string names = fmt::format("{}", fmt::join(wanted, ", "));
    return Fail(Errorf("{}: --only {}: the state records no archive for it", ErrUsage, names));
  }
  if (targets.empty()) {
    out_ << "The state records no stored archive; there is nothing to check.\n";
    return Ok();
  }
  // Stability keeps a previous generation right after its current archive, since both carry the
  // same FullName.
  std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    return a.repo.FullName < b.repo.FullName;
  });
  // The starting widths are the lengths of the headings REPOSITORY and ARCHIVE.
  size_t repo_width = 10, key_width = 7;
  for (const auto& t : targets) {
    repo_width = std::max(repo_width, t.repo.DisplayName.size());
    key_width = std::max(key_width, t.key.size());
  }
  const auto line = [&](std::string_view result, std::string_view repo, std::string_view key,
                        std::string_view detail) {
    std::string text =
        fmt::format("{:<11}  {:<{}}  {:<{}}  {}", result, repo, repo_width, key, key_width, detail);
    // Drops the padding left when the detail is empty.
    text.erase(text.find_last_not_of(' ') + 1);
    out_ << text << '\n';
  };
  line("RESULT", "REPOSITORY", "ARCHIVE", "DETAIL");

  std::array<int, kFindings.size()> counts{};
  int64_t total = 0;
  std::vector<std::string> again, previous_keys;
  for (const auto& target : targets) {
    Checked checked = Check(ctx, target);
    // A cancelled context makes checks fail for reasons unrelated to the archive, so stop before
    // such a finding is printed or counted.
    if (Error err = ctx.Err()) return Fail(err);
    // Only failures pay for the second look. When the archive was replaced meanwhile the finding
    // becomes kChanged, which does not fail the run.
    if (IsFailure(checked.result) && ChangedSince(ctx, target)) {
      checked = {Finding::kChanged, "a backup replaced it during the check; run verify again",
                 checked.bytes};
    }
    line(Word(checked.result), target.repo.DisplayName, target.key, checked.detail);
    ++counts[static_cast<size_t>(checked.result)];
    total += checked.bytes;
    if (!IsFailure(checked.result)) continue;
    if (target.previous) {
      previous_keys.push_back(target.key);
    } else if (std::find(again.begin(), again.end(), target.repo.DisplayName) == again.end()) {
      again.push_back(target.repo.DisplayName);
    }
  }
  std::vector<std::string> parts;
  for (const Finding finding : kFindings) {
    const int count = counts[static_cast<size_t>(finding)];
    if (count > 0) parts.push_back(fmt::format("{} {}", count, Word(finding)));
  }
  const auto elapsed =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Rounds to the nearest tenth of a second in whole numbers: 1250 ms gives 1300 / 100 * 100 =
  // 1300 ms, and 1249 ms gives 1200 ms.
  const auto tenths = std::chrono::milliseconds((elapsed.count() + 50) / 100 * 100);
  fmt::print(out_, "\nChecked {} {} ({} read) in {}: {}.\n", targets.size(),
             targets.size() == 1 ? "archive" : "archives", text::FormatSize(total),
             text::FormatDuration(tenths), fmt::join(parts, ", "));
  if (!again.empty()) {
    fmt::print(out_, "\nTo back these repositories up again:\n  {} run", kProgramName);
    for (const auto& name : again) fmt::print(out_, " --only {}", name);
    out_ << " --force\n";
  }
  if (!previous_keys.empty()) {
    fmt::print(
        out_,
        "\n"
        "A previous generation cannot be made again: it holds the history before the last backup of its repository. Keep it or delete it (with its .sha256): {}\n",
        fmt::join(previous_keys, ", "));
  }
  // The report is already printed, so the error carries just the exit status.
  if (!again.empty() || !previous_keys.empty()) return Fail(ExitStatusError(1));
  return Ok();
}

// The tests run from cheap to costly and the first one that settles the matter returns. Failures
// come back as findings, not errors, so one bad archive does not stop the others from being
// checked.
Verifier::Checked Verifier::Check(const Context& ctx, const Target& target) {
  if (uncommitted_.contains(target.key)) {
    return {Finding::kUncommitted,
            "the clone holds a file a run wrote but did not commit; the next run resets it", 0};
  }
  // A previous generation has the format of its current archive.
  auto format = archive::FormatOf(target.repo.ArchiveKey);
  if (!format) return {Finding::kUnreadable, format.error().Message(), 0};
  // Without a recorded hash there is nothing to compare and nothing will be restored, so the
  // archive is a failure, not ok.
  if (hash_only_ && target.sha256.empty())
    return {Finding::kUnchecked, "no SHA-256 is recorded for it", 0};

  std::string path;
  std::unique_ptr<TempArchive> temp;
  if (!hash_only_) {
    // A sink that can name a file is restored from in place; others have their content copied to a
    // temporary file during the read for the hash, so it is read once.
    if (auto* filer = sink::CapabilityOf<sink::Filer>(sink_)) {
      auto file = filer->File(target.key);
      if (!file) return {Finding::kUnreadable, file.error().Message(), 0};
      path = *file;
    } else {
      auto made = TempArchive::Create(maker_);
      if (!made) return {Finding::kUnreadable, "temporary file: " + made.error().Message(), 0};
      temp = std::move(*made);
      path = temp->Path();
    }
  }
  // Calls through temp, which is null when no copy is needed; that is why the writer is passed on
  // only when temp is set.
  const sink::Writer copy = [&temp](std::string_view data) { return temp->Write(data); };
  auto object = sink::Digest(ctx, sink_, target.key, temp ? &copy : nullptr);
  if (!object) {
    if (Is(object.error(), sink::ErrNotFound))
      return {Finding::kMissing, "the state records it, but the sink does not hold it", 0};
    return {Finding::kUnreadable, object.error().Message(), 0};
  }
  const int64_t bytes = object->Size;
  // Digests are compared without regard to letter case.
  if (!target.sha256.empty() && (object->Size != target.size ||
                                 text::ToLower(object->SHA256) != text::ToLower(target.sha256))) {
    return {Finding::kDamaged,
            fmt::format("content has SHA-256 {} and {} bytes; recorded: {} and {} bytes",
                        Short(object->SHA256), object->Size, Short(target.sha256), target.size),
            bytes};
  }
  std::optional<Checked> checksum;
  // A previous generation's expected hash came from the sink's own Stat, so asking the sink again
  // would compare nothing new. The finding is held back until after the restore, because a corrupt
  // archive matters more than a wrong sidecar.
  if (!target.previous) checksum = SinkChecksum(ctx, target.key, object->SHA256, bytes);
  if (hash_only_) return checksum.value_or(Checked{Finding::kOK, "", bytes});
  if (temp) {
    if (auto closed = temp->Close(); !closed)
      return {Finding::kUnreadable, "temporary file: " + closed.error().Message(), bytes};
  }
  if (auto checked = maker_.Check(ctx, path, *format); !checked) {
    return {Finding::kCorrupt, "restoring it failed: " + checked.error().Message(), bytes};
  }
  if (checksum) return *checksum;
  if (target.sha256.empty())
    return {Finding::kOK, "restores; no SHA-256 is recorded to compare", bytes};
  return {Finding::kOK, "", bytes};
}

// A sink that keeps each archive's SHA-256 (the local sink's .sha256
// sidecar, an S3 object's metadata) must keep the content's: operators
// check the sidecars with their own tools.
std::optional<Verifier::Checked> Verifier::SinkChecksum(const Context& ctx, const std::string& key,
                                                        const std::string& content_sha256,
                                                        int64_t bytes) {
  const auto* records = sink::CapabilityOf<sink::RecordsChecksums>(sink_);
  // nullopt means no complaint: either the sink keeps no checksums or its checksum agrees with the
  // content.
  if (records == nullptr || !records->Records()) return std::nullopt;
  auto object = sink_.Stat(ctx, key);
  if (!object) return Checked{Finding::kUnreadable, object.error().Message(), bytes};
  if (object->SHA256.empty()) {
    return Checked{
        Finding::kChecksum,
        "the sink keeps no SHA-256 for it (a missing or invalid .sha256 sidecar, or no sha256 metadata); the next run records it again",
        bytes};
  }
  if (text::ToLower(object->SHA256) == text::ToLower(content_sha256)) return std::nullopt;
  return Checked{
      Finding::kChecksum,
      fmt::format(
          "the sink keeps SHA-256 {} for it (its .sha256 sidecar or sha256 metadata); content has {}; the next run records it again",
          Short(object->SHA256), Short(content_sha256)),
      bytes};
}

// Compares the target with what the state, or for a previous generation the sink, says now. When
// that cannot be read the answer is false, so the failure stands.
bool Verifier::ChangedSince(const Context& ctx, const Target& target) {
  if (target.previous) {
    auto object = sink_.Stat(ctx, target.key);
    return object && (object->Size != target.size ||
                      text::ToLower(object->SHA256) != text::ToLower(target.sha256));
  }
  auto rows = store_.Load(ctx);
  if (!rows) return false;
  for (const auto& row : *rows) {
    if (row.FullName != target.repo.FullName) continue;
    if (row.ArchiveKey != target.key || row.ArchiveSize != target.size) return true;
    return text::ToLower(row.ArchiveSHA256) != text::ToLower(target.sha256);
  }
  // The repository's row is gone, which counts as a change.
  return true;
}

}  // namespace stw::app

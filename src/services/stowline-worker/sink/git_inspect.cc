// What the clone holds beyond its last commit, and facts about its branch.
#include <sstream>

#include "platform/text/quote.h"
#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/sink/git.h"

namespace stw::sink {
namespace {

// Serves to count refs: a ref name cannot contain white space, so each line of the listing is one
// word, and empty output gives 0.
int CountWords(const std::string& text) {
  std::istringstream words(text);
  int count = 0;
  for (std::string word; words >> word;) ++count;
  return count;
}

}  // namespace

Result<std::set<std::string>> Git::Uncommitted(const Context& ctx) const {
  // Status may refresh the index on disk; --no-optional-locks stops that, so this query does not
  // get in the way of another git process. With -z, paths come unquoted and end in NUL, and
  // --untracked-files=all lists files inside new directories one by one.
  auto [r, err] =
      run(ctx, {"--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (err) return Fail(Errorf("git sink: list uncommitted files: {}", err));
  std::set<std::string> paths;
  const std::vector<std::string> entries = text::Split(r.Stdout, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    // An entry is two status letters, a space and the path, so " M a.gz" gives "a.gz". The empty
    // piece after the last NUL is skipped here. For a rename, "R  new" is followed by a bare
    // "old", which is taken whole and stepped over.
    if (entry.size() <= 3) continue;
    paths.insert(entry.substr(3));
    // A rename or a copy names its source in the next entry.
    if ((entry[0] == 'R' || entry[0] == 'C') && i + 1 < entries.size()) paths.insert(entries[++i]);
  }
  return paths;
}

// Fails on a branch without commits, since git log has no head to show then.
Result<GitInfo> Git::Info(const Context& ctx) const {
  auto [head, head_err] = run(ctx, {"log", "-1", "--format=%H%x00%s%x00%cI"});
  if (head_err) return Fail(Errorf("git sink: read head commit: {}", head_err));
  const std::string_view trimmed = text::TrimSpace(head.Stdout);
  // At most three parts: a subject cannot hold a NUL, but the rest is kept whole.
  std::vector<std::string> parts;
  size_t start = 0;
  // Stops after two parts, so "H", "S" and "T" joined by NULs give H and S here and T as the
  // remainder below.
  for (size_t nul; parts.size() < 2 && (nul = trimmed.find('\0', start)) != std::string_view::npos;
       start = nul + 1) {
    parts.emplace_back(trimmed.substr(start, nul - start));
  }
  parts.emplace_back(trimmed.substr(start));
  // Happens when the output held fewer than two NULs; the indexing below needs all three parts.
  if (parts.size() < 3)
    return Fail(Errorf("git sink: unexpected log output {}", text::Quote(head.Stdout)));
  GitInfo info;
  info.HeadCommit = parts[0];
  info.HeadMessage = parts[1];
  auto time = text::ParseRFC3339(parts[2]);
  if (!time) return Fail(Errorf("git sink: parse commit time: {}", time.error()));
  info.HeadTime = *time;

  auto [count, count_err] = run(ctx, {"rev-list", "--count", "HEAD"});
  if (count_err) return Fail(Errorf("git sink: count commits: {}", count_err));
  const auto commits = text::ParseDecimal(text::TrimSpace(count.Stdout));
  if (!commits) {
    return Fail(Errorf("git sink: count commits: {}",
                       Errorf("invalid count {}", text::Quote(text::TrimSpace(count.Stdout)))));
  }
  info.Commits = *commits;

  // One pass fills Branches and the other Tags. Both count the clone's own refs, so
  // remote-tracking branches are not included.
  for (const std::string prefix : {"refs/heads", "refs/tags"}) {
    auto [refs, refs_err] = run(ctx, {"for-each-ref", "--format=%(refname)", prefix});
    if (refs_err) return Fail(Errorf("git sink: list {}: {}", prefix, refs_err));
    (prefix == "refs/heads" ? info.Branches : info.Tags) = CountWords(refs.Stdout);
  }
  return info;
}

}  // namespace stw::sink

// The git sink: archives as files at the top of a destination repository,
// published by one commit per batch pushed to one branch. A working clone
// is kept between runs and brought to the destination's state when opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/gitexec/gitexec.h"
#include "platform/logging/logging.h"
#include "services/stowline-worker/sink/sink.h"

namespace stw::sink {

inline constexpr Sentinel ErrReadOnly{"git sink: opened read-only"};

// GitHub refuses files above 100 MiB.
inline constexpr int64_t kGitHubMaxFileSize = 100LL * 1024 * 1024;

struct GitOptions {
  std::string Dir;     // the working clone (REPOS_PATH); required
  std::string Remote;  // the destination's address; required unless read-only
  std::string Branch;  // empty: "main"
  std::string AuthorName, AuthorEmail;
  int BatchSize = 0;        // 0 or less: 10
  int64_t MaxFileSize = 0;  // 0 or less: kGitHubMaxFileSize
  gitexec::Runner Git;
  gitexec::RetryPolicy Retry;
  bool ReadOnly = false;
  std::optional<logging::Logger> Log;  // absent: the process-wide logger
};

// Facts about the destination's branch as the clone holds it.
struct GitInfo {
  std::string HeadCommit;
  std::string HeadMessage;
  std::chrono::system_clock::time_point HeadTime;
  int64_t Commits = 0;
  int Branches = 0;
  int Tags = 0;
};

class Git : public Sink,
            public Batched,
            public Reader,
            public Lister,
            public Filer,
            public MaxArchiveSize,
            public WorkingCopy {
 public:
  // A writable sink leaves the clone on the destination branch at the
  // destination's head, without untracked or stale temporary files. A
  // read-only one touches neither the directory nor the destination.
  static Result<std::unique_ptr<Git>> OpenGit(const Context& ctx, GitOptions options);

  Status Put(const Context& ctx, std::string_view key, ReadStream& reader, int64_t size,
             std::string_view sha256) override;
  Result<Object> Stat(const Context& ctx, std::string_view key) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<std::unique_ptr<ReadStream>> Open(const Context& ctx, std::string_view key) override;
  // The files of the clone, as the last run left it.
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view suffix) override;
  // Likewise: what the last commit holds and the batch since put, less what
  // it deleted.
  Result<std::vector<std::string>> ListUnder(const Context& ctx, std::string_view prefix) override;
  Result<std::string> File(std::string_view key) override;

  int BatchSize() const override { return options_.BatchSize; }
  // One commit of everything put and deleted since the last one, pushed
  // together with any commits the destination still lacks.
  Status Commit(const Context& ctx, std::string_view message) override;
  int64_t Limit() const override { return options_.MaxFileSize; }

  const std::string& Dir() const override { return dir_; }
  // The paths in the clone that differ from its last commit.
  Result<std::set<std::string>> Uncommitted(const Context& ctx) const override;
  Result<GitInfo> Info(const Context& ctx) const;

 private:
  Git(GitOptions options, std::string dir, gitexec::Runner git, logging::Logger log);

  gitexec::Outcome run(const Context& ctx, const std::vector<std::string>& args) const;
  gitexec::Outcome runWithRetry(const Context& ctx, const std::vector<std::string>& args) const;

  Status ensureClone(const Context& ctx);
  Status configure(const Context& ctx);
  Status sync(const Context& ctx);
  // run and runWithRetry for the runs whose output nobody reads.
  Status exec(const Context& ctx, const std::vector<std::string>& args) const;
  Status execWithRetry(const Context& ctx, const std::vector<std::string>& args) const;
  Status endInterruptedOperations(const Context& ctx) const;
  void removeStaleTempFiles() const;
  Status push(const Context& ctx);
  Status rebaseOntoDestination(const Context& ctx);

  GitOptions options_;
  std::string dir_;      // absolute
  gitexec::Runner git_;  // the sink's runner: literal pathspecs, no compression
  logging::Logger log_;
  std::vector<std::string> adds_;     // first-put order, no repeats
  std::vector<std::string> removes_;  // likewise
  bool unpushed_ = false;             // the local branch holds commits the destination lacks
};

}  // namespace stw::sink

// Every default value of the worker, and every other chosen time-out,
// attempt count, pause and number of things done at once, in one place: the
// configuration fills unset variables from here, options structs start from
// these values, and the few options whose zero the configuration documents
// as "the default" fall back to the same value. Constants of a protocol or
// format stay beside the code that speaks it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "services/stowline-worker/settings/stop_timeout.h"

namespace stw::settings {

using namespace std::chrono_literals;

// Where GitHub is.
inline constexpr std::string_view kDefaultAPIURL = "https://api.github.com";
inline constexpr std::string_view kDefaultServerURL = "https://github.com";
inline constexpr std::string_view kDefaultOpenRouterURL = "https://openrouter.ai";

// How long before its expiry a stored GitHub login's token is refreshed.
inline constexpr std::chrono::nanoseconds kTokenRefreshMargin = 10min;
// After a refresh token was found spent, how often and how long apart the
// store is read again for the login that the other process is writing.
inline constexpr int kLoginRereads = 5;
inline constexpr std::chrono::nanoseconds kLoginRereadPause = 300ms;
// How long the GitHub CLI may take to answer from its own configuration: a
// minute covers a slow keychain.
inline constexpr std::chrono::nanoseconds kGhCLITimeout = 1min;
// How long OpenRouter may take to trade a code for a key.
inline constexpr std::chrono::nanoseconds kOpenRouterExchangeTimeout = 30s;

// A run.
inline constexpr int kDefaultConcurrency = 5;
// GitHub's REST requests of one token (GITHUB_MAX_REQUESTS_IN_FLIGHT,
// GITHUB_MAX_REQUESTS_PER_MINUTE): GitHub asks integrations to avoid
// concurrent requests and counts them, and its secondary limit allows 900
// points a minute, a GET costing one. As many in flight as the default
// concurrency has workers: a raised concurrency adds clones, not requests.
inline constexpr int kDefaultMaxRequestsInFlight = 5;
inline constexpr int kDefaultMaxRequestsPerMinute = 900;
inline constexpr std::chrono::nanoseconds kDefaultPruneAfter = 720h;
inline constexpr int kDefaultMaxDeletions = 5;
// The largest starred repository backed up (BACKUP_STARRED_MAX_SIZE), by
// GitHub's size of it: starred repositories are other people's, and some
// are huge.
inline constexpr int64_t kDefaultStarredMaxSize = int64_t{1} << 30;
inline constexpr std::chrono::nanoseconds kDefaultMinInterval = 144h;
// The largest release asset downloaded (BACKUP_ASSET_MAX_SIZE); a larger
// one is skipped with a warning naming it.
inline constexpr int64_t kDefaultAssetMaxSize = int64_t{2} << 30;
// How long one asset's download may take, its redirect included: 2 GiB at
// under a megabyte a second.
inline constexpr std::chrono::nanoseconds kAssetDownloadTimeout = 60min;
// Connecting to the storage host (the TLS handshake included), and its
// answer's headers once asked.
inline constexpr std::chrono::milliseconds kAssetConnectTimeout = 20s;
inline constexpr std::chrono::milliseconds kAssetResponseTimeout = 120s;
// How long every git invocation of a run or a check may take.
inline constexpr std::chrono::nanoseconds kGitTimeout = 20min;
// How long one listing of a remote's refs (git ls-remote) may take: a wiki's
// change check, a research probe.
inline constexpr std::chrono::nanoseconds kProbeTimeout = 30s;
// How often an unchanged repository's pull-request heads are listed when
// bundles carry them (BACKUP_PULL_REFS): a push to a pull request from a fork
// moves no push time, so only a listing finds it, and listing every
// repository in every run would cost a request each.
inline constexpr std::chrono::nanoseconds kPullRefsCheckEvery = 24h;
// Attempts of archive making and of the git sink's network operations.
inline constexpr int kGitAttempts = 4;
// Planning: stored archives checked at once (of which so many read their
// content), and the newly missing repositories GitHub is asked about.
inline constexpr int kStoredChecks = 8;
inline constexpr int kStoredContentReads = 4;
inline constexpr size_t kMissingLookups = 10;
// Research probes listed at once.
inline constexpr size_t kResearchProbes = 4;
// How long a writer of the state file waits for another's lock.
inline constexpr std::chrono::milliseconds kStateBusyTimeout = 5s;
// A sink that stores each archive durably on its own still has the rows of
// archives stored one after another committed to the state file together,
// once no other archive waits to be stored, or once the group has this many
// rows or its first archive was stored this long ago.
inline constexpr size_t kRecordGroupMax = 32;
inline constexpr std::chrono::milliseconds kRecordGroupAge = 1s;
// How old the temporary directories and files of interrupted runs must be
// before a run removes them: older than any run still going.
inline constexpr std::chrono::hours kLeftoverAge{24};
// The directory beside the state file where the mirrors of repositories are
// kept (BACKUP_CACHE_DIR unset).
inline constexpr std::string_view kMirrorsDir = "mirrors";
// A bundle made from a kept mirror is stored as an increment of the chain
// before it until the chain holds this many increments, or its increments
// together reach this share (in percent) of its full bundle; then a new full
// bundle starts a new chain, so that no restore replays a long one.
inline constexpr size_t kMaxIncrements = 30;
inline constexpr int64_t kMaxIncrementShare = 50;
// An increment names the objects of the refs before it on git's command
// line; beyond this many, a full bundle is made instead.
inline constexpr size_t kMaxPrerequisites = 10000;

// The git sink.
inline constexpr std::string_view kDefaultBranch = "main";
inline constexpr int kDefaultPushBatch = 10;

// The S3 sink.
inline constexpr std::chrono::nanoseconds kS3TransferTimeout = 30min;
inline constexpr std::chrono::nanoseconds kS3RequestTimeout = 30s;

// A check-in with a cron-monitoring service: all the time it may take, its
// one retry included, and the most of the run's problems its text carries.
inline constexpr std::chrono::nanoseconds kCheckInBudget = 10s;
inline constexpr size_t kCheckInProblems = 2000;

// The control plane.
inline constexpr std::chrono::nanoseconds kControlPlaneCallTimeout = 15s;
inline constexpr std::string_view kControlPlaneUserAgent = "stowline-worker";
// The first pause before a call is repeated, doubled up to the longest.
inline constexpr std::chrono::nanoseconds kControlPlaneBackoff = 500ms;
inline constexpr std::chrono::nanoseconds kControlPlaneMaxBackoff = 15s;
// The longest Retry-After of the control plane's that a call waits out.
inline constexpr std::chrono::nanoseconds kControlPlaneMaxRetryAfter = 60s;
// The run lease: its name, how long the control plane keeps it without a
// renewal, and how often it is renewed.
inline constexpr std::string_view kLeaseName = "backup-run";
inline constexpr std::chrono::nanoseconds kLeaseTTL = 10min;
inline constexpr std::chrono::nanoseconds kLeaseHeartbeat = 1min;
// A linked run's reporter: how often it sends, how many records a batch
// holds (at most kMaxReportBatch, and kMaxReportBatchBytes), how long a
// results batch is retried, how many logs wait at most, how many research
// samples it keeps and sends at once, and how long a text of a results
// batch the control plane refused becomes.
inline constexpr std::chrono::nanoseconds kReportFlushInterval = 2s;
inline constexpr int kReportBatch = 200;
inline constexpr int kMaxReportBatch = 500;
inline constexpr size_t kMaxReportBatchBytes = size_t{1} << 20;
inline constexpr std::chrono::nanoseconds kReportRetryBudget = 2min;
inline constexpr int kMaxQueuedLogs = 10000;
inline constexpr size_t kMaxResearchSamples = 100000;
inline constexpr size_t kResearchSlice = 500;
inline constexpr size_t kShortenedText = 4096;
// How long a person has to confirm a link or a registration in the browser.
inline constexpr std::chrono::nanoseconds kConfirmationTime = 15min;
// A stopped linked run reports within one deadline, counted from the stop
// (or from the end of the backup when nothing stopped it), kept well inside
// the time systemd allows before it kills the run. The final sends get all
// of it but the last completion attempt's share; a second stop signal leaves
// only that one attempt.
inline constexpr std::chrono::nanoseconds kLastCompletionAttempt = 10s;
inline constexpr std::chrono::nanoseconds kReportingDeadline = kUnitStopTimeout * 3 / 4;
static_assert(kReportingDeadline + kLastCompletionAttempt <= kUnitStopTimeout - 10s,
              "the reporting deadline must stay well inside the units' stop time-out");
// At most this many batches of logs, and of results, go side by side when a
// linked run's reporter closes, so a long queue costs one answer, not many.
inline constexpr size_t kFinalSendLanes = 4;
// A linked run with research consent probes one repository in this many.
inline constexpr int kResearchSampleEvery = 10;

}  // namespace stw::settings

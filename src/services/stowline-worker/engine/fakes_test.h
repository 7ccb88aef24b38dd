// In-memory stand-ins for the engine's collaborators, for its unit tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/engine/engine.h"
#include "services/stowline-worker/kinds/all.h"
#include "services/stowline-worker/sink/conformance.h"
#include "services/stowline-worker/sink/fake_sink_test.h"
#include "tests/support/temp_dir.h"

namespace stw::engine::testing {

using namespace std::chrono_literals;

using sink::MemoryStream;
using sink::testing::BatchedSink;
using sink::testing::CopyingSink;
using sink::testing::FakeSink;
using sink::testing::FakeSizeLimitedSink;
using sink::testing::Listing;
using sink::testing::ListingSink;

// Rows in memory; a group's saves wait in `group` until it commits.
class FakeStore : public state::Store {
 public:
  stw::Result<std::vector<state::Repo>> Load(const Context&) override {
    std::lock_guard lock(mu);
    std::map<std::string, state::Repo> current = rows;
    if (group) {
      for (const auto& [name, row] : *group) current[name] = row;
    }
    std::vector<state::Repo> out;
    for (const auto& [name, row] : current) out.push_back(row);
    return out;
  }
  Status Save(const Context&, const state::Repo& row) override {
    STW_TRY(state::Validate(row));
    std::lock_guard lock(mu);
    if (fail_saves) return Fail(Errorf("disk full"));
    (group ? *group : rows)[row.FullName] = row;
    return Ok();
  }
  Status BeginGroup() override {
    std::lock_guard lock(mu);
    if (group) return Fail(Errorf("state: a group of saves is already open"));
    group.emplace();
    ++groups;
    return Ok();
  }
  Status CommitGroup() override {
    std::lock_guard lock(mu);
    if (!group) return Fail(Errorf("state: no group of saves is open"));
    std::map<std::string, state::Repo> saved = std::move(*group);
    group.reset();
    if (fail_commits) return Fail(Errorf("state: commit: disk I/O error"));
    for (auto& [name, row] : saved) rows[name] = std::move(row);
    return Ok();
  }
  Status Close() override { return Ok(); }
  std::mutex mu;
  std::map<std::string, state::Repo> rows;
  std::optional<std::map<std::string, state::Repo>> group;
  int groups = 0;  // begun
  bool fail_saves = false;
  bool fail_commits = false;
};

struct RecordingTelemetry : Telemetry, ResearchRecorder {
  void Log(const Context&, logging::Level, const std::string& message,
           const std::string& repository) override {
    std::lock_guard lock(mu);
    lines.push_back(repository.empty() ? message : repository + ": " + message);
  }
  void Result(const Context&, const RepoResult& result) override {
    std::lock_guard lock(mu);
    results.push_back(result);
  }
  void Progress(const Context&, const engine::Progress& progress) override {
    std::lock_guard lock(mu);
    last = progress;
  }
  void Research(const Context&, const std::vector<ResearchSample>& s) override { samples = s; }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<RepoResult> results;
  engine::Progress last;
  std::vector<ResearchSample> samples;
};

inline TimePoint T(int day, int hour = 0) {
  return TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / day)) +
         std::chrono::hours(hour);
}

inline discovery::Repo Listed(const std::string& full_name, TimePoint pushed = T(1),
                              int64_t size_kib = 2) {
  discovery::Repo r;
  r.FullName = full_name;
  r.Owner.Login = full_name.substr(0, full_name.find('/'));
  r.Name = full_name.substr(full_name.find('/') + 1);
  r.PushedAt = pushed;
  r.Size = size_kib;
  r.ID = static_cast<int64_t>(std::hash<std::string>{}(full_name) % 100000) + 1;
  r.CloneURL = "https://example.com/" + full_name + ".git";
  return r;
}

// A fixture engine: repositories listed from `listed`, archives made as
// small files whose content names the repository.
struct Harness {
  Harness() {
    engine.Kinds = kinds::All();
    engine.Lister = [this](const Context&) -> stw::Result<std::vector<discovery::Repo>> {
      return listed;
    };
    engine.Transport = [](const Context&,
                          const discovery::Repo& repo) -> stw::Result<discovery::CloneSpec> {
      return discovery::CloneSpec{repo.CloneURL, {}, {}};
    };
    engine.Archiver = [this](const Context& ctx, const archive::Source& source, std::string_view,
                             std::string_view key,
                             const archive::Refs*) -> stw::Result<archive::Archive> {
      if (auto it = make_errors.find(source.Repository); it != make_errors.end())
        return Fail(it->second);
      if (make_delay.count() > 0 && !ctx.SleepFor(make_delay)) return Fail(ctx.Err());
      const auto dir = work.path() / ("stw-" + std::string(key) + "-" + std::to_string(counter++));
      std::filesystem::create_directories(dir);
      const auto given = contents.find(source.Repository);
      const std::string content =
          given != contents.end() ? given->second : "archive of " + source.Repository;
      std::ofstream(dir / std::string(key)) << content;
      archive::Archive a(dir.string());
      a.Path = (dir / std::string(key)).string();
      a.SHA256 = crypto::Sha256Hex(content);
      a.Size = static_cast<int64_t>(content.size());
      a.HeadCommit = "head-" + source.Repository;
      a.ClonedBytes = 10;
      return a;
    };
    engine.Sink = sink;
    engine.State = store;
    engine.Telemetry = telemetry;
    engine.Log = logging::New("stowline-worker", "debug", &log);
    engine.Now = [this] { return now; };
  }

  void Record(const std::string& full_name, std::string status, TimePoint pushed = T(1),
              std::string format = "bundle") {
    state::Repo row;
    row.FullName = text::ToLower(full_name);
    row.DisplayName = full_name;
    row.Status = std::move(status);
    row.PushedAt = pushed;
    row.ArchiveFormat = std::move(format);
    if (row.Status == state::kOK) {
      const std::string owner = row.FullName.substr(0, row.FullName.find('/'));
      const std::string name = row.FullName.substr(row.FullName.find('/') + 1);
      row.ArchiveKey =
          owner + "__" + name + (row.ArchiveFormat == "tarball" ? ".tar.gz" : ".bundle");
      const std::string content = "archive of " + full_name;
      row.ArchiveSHA256 = crypto::Sha256Hex(content);
      row.ArchiveSize = static_cast<int64_t>(content.size());
      sink->objects[row.ArchiveKey] = content;
    }
    store->rows[row.FullName] = row;
  }

  void UseSink(std::shared_ptr<FakeSink> replacement) {
    sink = std::move(replacement);
    engine.Sink = sink;
  }

  RunOutcome Run(Options options = {}) {
    if (options.Format.empty()) options.Format = "bundle";
    options.AllowPrivate = options.AllowPrivate || allow_private;
    return engine.Run(Background(), options);
  }

  stw::testing::TempDir work;
  std::vector<discovery::Repo> listed;
  std::map<std::string, Error> make_errors;
  std::map<std::string, std::string> contents;
  std::chrono::milliseconds make_delay{0};
  std::atomic<int> counter{0};
  bool allow_private = true;
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::ostringstream log;
  TimePoint now = T(20);
  Engine engine;
};

}  // namespace stw::engine::testing

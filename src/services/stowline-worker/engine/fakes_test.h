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
#include "services/stowline-worker/sink/conformance.h"
#include "tests/support/temp_dir.h"

namespace stw::engine::testing {

using namespace std::chrono_literals;

using sink::MemoryStream;

// A sink over a map; records every operation.
class FakeSink : public sink::Sink, public sink::Reader, public sink::RecordsChecksums {
 public:
  Status Put(const Context& ctx, std::string_view key, sink::ReadStream& reader, int64_t size,
             std::string_view sha256) override {
    STW_TRY(sink::ValidKey(key));
    std::string content;
    const sink::Writer into = [&content](std::string_view s) {
      content += s;
      return Ok();
    };
    STW_TRY(sink::CopyVerified(ctx, into, reader, size, sha256));
    if (put_delay.count() > 0) std::this_thread::sleep_for(put_delay);
    std::lock_guard lock(mu);
    if (put_error) return Fail(put_error);
    if (auto it = put_errors.find(std::string(key)); it != put_errors.end())
      return Fail(it->second);
    if (max_size > 0 && size > max_size) return Fail(Error(sink::ErrTooLarge));
    objects[std::string(key)] = content;
    ops.push_back("put " + std::string(key));
    return Ok();
  }
  stw::Result<sink::Object> Stat(const Context&, std::string_view key) override {
    STW_TRY(sink::ValidKey(key));
    std::lock_guard lock(mu);
    if (stat_error) return Fail(stat_error);
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return Fail(Error(sink::ErrNotFound));
    return sink::Object{std::string(key), static_cast<int64_t>(it->second.size()),
                        lose_checksums ? "" : crypto::Sha256Hex(it->second)};
  }
  Status Delete(const Context&, std::string_view key) override {
    STW_TRY(sink::ValidKey(key));
    std::lock_guard lock(mu);
    objects.erase(std::string(key));
    ops.push_back("delete " + std::string(key));
    return Ok();
  }
  stw::Result<std::unique_ptr<sink::ReadStream>> Open(const Context&,
                                                      std::string_view key) override {
    STW_TRY(sink::ValidKey(key));
    std::lock_guard lock(mu);
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return Fail(Error(sink::ErrNotFound));
    const std::string content = damaged.contains(it->first) ? it->second + "!" : it->second;
    return std::unique_ptr<sink::ReadStream>(std::make_unique<MemoryStream>(content));
  }
  bool Records() const override { return true; }

  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::set<std::string> damaged;  // read back with other content than stored
  std::vector<std::string> ops;
  Error put_error, stat_error;
  std::map<std::string, Error> put_errors;  // by key
  std::chrono::milliseconds put_delay{0};
  int64_t max_size = 0;
  bool lose_checksums = false;
};

class BatchedSink : public FakeSink, public sink::Batched {
 public:
  explicit BatchedSink(int size) : size_(size) {}
  int BatchSize() const override { return size_; }
  Status Commit(const Context&, std::string_view message) override {
    if (commit_error) return Fail(commit_error);
    messages.emplace_back(message);
    return Ok();
  }
  std::vector<std::string> messages;
  Error commit_error;

 private:
  int size_;
};

// Copies objects within the map, or fails with copy_error.
class CopyingSink : public FakeSink, public sink::Copier {
 public:
  Status Copy(const Context&, std::string_view from, std::string_view to, int64_t,
              std::string_view) override {
    std::lock_guard lock(mu);
    if (copy_error) return Fail(copy_error);
    objects[std::string(to)] = objects.at(std::string(from));
    ops.push_back("copy " + std::string(to));
    return Ok();
  }
  Error copy_error;
};

// A fake that lists the keys of its map, as every real sink lists its own.
template <typename Fake>
class Listing : public Fake, public sink::Lister {
 public:
  using Fake::Fake;
  stw::Result<std::vector<std::string>> List(const Context&, std::string_view suffix) override {
    std::lock_guard lock(this->mu);
    std::vector<std::string> keys;
    for (const auto& [key, content] : this->objects)
      if (key.ends_with(suffix)) keys.push_back(key);
    return keys;
  }
  stw::Result<std::vector<std::string>> ListUnder(const Context&,
                                                  std::string_view prefix) override {
    std::lock_guard lock(this->mu);
    std::vector<std::string> keys;
    for (const auto& [key, content] : this->objects)
      if (key.starts_with(prefix)) keys.push_back(key);
    return keys;
  }
};
using ListingSink = Listing<FakeSink>;

class FakeSizeLimitedSink : public FakeSink, public sink::MaxArchiveSize {
 public:
  int64_t Limit() const override { return 100; }
};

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

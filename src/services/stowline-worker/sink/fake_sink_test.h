// In-memory sinks for unit tests: a map of keys with every operation
// recorded, and the faults a test can set; with the optional abilities of
// the real sinks added one at a time. They run the sink conformance suite
// (fake_sink_test.cc), so that they cannot drift from the real sinks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/sink/sink.h"

namespace stw::sink::testing {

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
    return std::unique_ptr<sink::ReadStream>(std::make_unique<StringReadStream>(content));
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

}  // namespace stw::sink::testing

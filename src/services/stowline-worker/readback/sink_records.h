// The rows a sink's records describe (state/record.h), read when the state
// file is lost: a store that only loads, so that verify and restore behave
// as they do with the state file.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/age/keys.h"
#include "services/stowline-worker/sink/sink.h"
#include "services/stowline-worker/state/state.h"

namespace stw::readback {

class SinkRecords : public state::Store {
 public:
  // out: where a record that is not used is told; identities: what
  // encrypted records are opened with (none: they are not read).
  SinkRecords(std::ostream& out, sink::Sink& sink, const std::vector<age::Identity>* identities)
      : out_(out), sink_(sink), identities_(identities) {}

  // Every record the sink holds, read once; one that cannot be read, is
  // stored under another archive's name, or is of a later format is
  // refused (told, and counted), never half trusted.
  Result<std::vector<state::Repo>> Load(const Context& ctx) override;
  stw::Status Save(const Context& ctx, const state::Repo& row) override;
  stw::Status BeginGroup() override;
  stw::Status CommitGroup() override;
  stw::Status Close() override { return Ok(); }

  // How many records were refused.
  int Refused() const { return refused_; }

 private:
  // The row the record under key describes.
  Result<state::Repo> read(const Context& ctx, const std::string& key) const;

  std::ostream& out_;
  sink::Sink& sink_;
  const std::vector<age::Identity>* identities_;
  std::optional<std::vector<state::Repo>> rows_;  // as first loaded
  int refused_ = 0;
};

}  // namespace stw::readback

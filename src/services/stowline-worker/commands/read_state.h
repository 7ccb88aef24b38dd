// What verify and restore read the rows from: the state file, or, when
// DB_PATH does not exist (a new machine with the sink and the settings
// only), the records stored in the sink beside the archives.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/age/keys.h"
#include "platform/context/context.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/readback/sink_records.h"
#include "services/stowline-worker/sink/sink.h"
#include "services/stowline-worker/state/state.h"

namespace stw::commands {

struct ReadState {
  std::unique_ptr<state::Store> store;
  readback::SinkRecords* records = nullptr;  // the store, when it reads the sink's records

  // A command's status once it ran over the store: a record the sink holds
  // but that was refused fails it, as a damaged archive does.
  Status Outcome(Status ran) const;
};

// Says so in one line on out when it reads the sink's records; never
// creates the state file.
Result<ReadState> OpenReadState(const Context& ctx, const config::Config& configuration,
                                std::ostream& out, sink::Sink& sink,
                                const std::optional<std::vector<age::Identity>>& identities);

}  // namespace stw::commands

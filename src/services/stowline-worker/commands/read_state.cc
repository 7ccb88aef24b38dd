#include "services/stowline-worker/commands/read_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/cli/lines.h"

namespace stw::commands {

Status ReadState::Outcome(Status ran) const {
  if (!ran || records == nullptr || records->Refused() == 0) return ran;
  return Fail(cli::ExitStatusError(1));
}

Result<ReadState> OpenReadState(const Context& ctx, const config::Config& configuration,
                                std::ostream& out, sink::Sink& sink,
                                const std::optional<std::vector<age::Identity>>& identities) {
  struct stat st {};
  if (stat(configuration.DBPath.c_str(), &st) != 0 && errno == ENOENT) {
    cli::Say(out, cli::Tag::kInfo,
             "the state file {} does not exist: reading the records stored in the sink",
             configuration.DBPath);
    auto records =
        std::make_unique<readback::SinkRecords>(out, sink, identities ? &*identities : nullptr);
    ReadState read{nullptr, records.get()};
    read.store = std::move(records);
    return read;
  }
  STW_ASSIGN_OR_RETURN(auto store, state::SQLite::OpenSQLite(ctx, configuration.DBPath, true));
  return ReadState{std::move(store), nullptr};
}

}  // namespace stw::commands

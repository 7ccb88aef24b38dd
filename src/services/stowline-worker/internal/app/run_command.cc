#include "services/stowline-worker/internal/app/run_command.h"

#include "services/stowline-worker/internal/app/flagsets.h"

namespace stw::app {

Status RunCommand(const Context& /*ctx*/, const Streams& streams, Args args) {
  RunFlags flags;
  auto set = RunFlagSet(&streams.err, streams.out, flags);
  STW_TRY(Parse(*set, args));
  // The backup pipeline is not part of this build yet; say so rather than
  // pretend a run happened.
  return Fail(Errorf("run: backups are not available in this build yet"));
}

}  // namespace stw::app

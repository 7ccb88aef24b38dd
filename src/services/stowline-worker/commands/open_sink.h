// Opening the configured sink, and whether private repositories may go there.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/gitexec/gitexec.h"
#include "platform/logging/logging.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/sink/sink.h"

namespace stw::commands {

// A sink opened for writing first repairs what interrupted runs left in it.
Result<std::shared_ptr<sink::Sink>> OpenSink(const Context& ctx,
                                             const config::Config& configuration, bool read_only,
                                             const gitexec::RetryPolicy& retry,
                                             const logging::Logger& log,
                                             const gitexec::Runner& runner);

struct Guard {
  bool allow_private = false;
  std::string reason;
};

// Private repositories may go only to a destination GitHub confirms private.
Guard DestinationGuard(const Context& ctx, const config::Config& configuration,
                       const std::vector<std::string>& tokens, const logging::Logger& log);

}  // namespace stw::commands

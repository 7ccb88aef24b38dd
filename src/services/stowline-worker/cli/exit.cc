#include "services/stowline-worker/cli/exit.h"

#include <fmt/format.h>

#include <memory>

namespace stw::cli {

int ExitCode(const Error& err) {
  if (!err) return 0;
  if (Is(err, ErrUsage)) return 2;
  if (const auto* status = As<ExitStatus>(err)) return status->code;
  return 1;
}

Error ExitStatusError(int code) {
  auto payload = std::make_shared<ExitStatus>();
  payload->code = code;
  return Error::WithPayload(std::move(payload), fmt::format("exit status {}", code));
}

}  // namespace stw::cli

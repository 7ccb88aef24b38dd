#include "services/stowline-worker/cli/exit.h"

#include <fmt/format.h>

#include <memory>

namespace stw::cli {

Error ExitStatusError(int code) {
  auto payload = std::make_shared<ExitStatus>();
  payload->code = code;
  return Error::WithPayload(std::move(payload), fmt::format("exit status {}", code));
}

}  // namespace stw::cli

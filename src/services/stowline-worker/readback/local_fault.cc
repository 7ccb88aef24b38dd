#include "services/stowline-worker/readback/local_fault.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors/os_error.h"
#include "platform/gitexec/gitexec.h"

namespace stw::readback {
namespace {

// The errors of a local resource: space, quota, a file size limit, a
// read-only or forbidden work directory, memory, descriptors.
constexpr int kLocalCodes[] = {ENOSPC, EDQUOT, EFBIG, EROFS, EACCES, ENOMEM, EMFILE, ENFILE};

bool IsLocalCode(int code) {
  for (const int local : kLocalCodes) {
    if (code == local) return true;
  }
  return false;
}

// Whether a git run's standard error reports one of them: git words a
// failed system call with the C library's English text of its errno.
bool ReportsLocalCode(const std::string& stderr_text) {
  for (const int local : kLocalCodes) {
    if (stderr_text.find(strerrordesc_np(local)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool LocalFault(const Error& err) {
  if (!err) return false;
  if (const auto* os = dynamic_cast<const OSError*>(err.Payload()); os && IsLocalCode(os->code))
    return true;
  if (const auto* run = dynamic_cast<const gitexec::Error*>(err.Payload());
      run && run->ExitCode > 0 && ReportsLocalCode(run->Stderr))
    return true;
  for (const Error& cause : err.Causes()) {
    if (LocalFault(cause)) return true;
  }
  return false;
}

}  // namespace stw::readback

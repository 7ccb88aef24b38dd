/*
 * Turns errno values into errors whose payload keeps the code, so callers can match a condition
 * while people read the system's text. Both factories store the code in an OSError, and its Is
 * maps that code to the shared sentinels.
 */
#include "platform/errors/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace stw {

bool OSError::Is(const Sentinel& sentinel) const {
  if (&sentinel == &ErrNotExist) return code == ENOENT;
  // Renaming onto a directory that is not empty may report either code, depending on the file
  // system.
  if (&sentinel == &ErrExist) return code == EEXIST || code == ENOTEMPTY;
  if (&sentinel == &ErrPermission) return code == EACCES || code == EPERM;
  return false;
}

std::string ErrnoText(int code) {
  char buf[256];
  // This needs the GNU strerror_r, which returns the text and may leave buf unused, so the return
  // value must be read.
  std::string text = strerror_r(code, buf, sizeof buf);
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(int code) {
  auto payload = std::make_shared<OSError>();
  payload->code = code;
  return Error::WithPayload(std::move(payload), ErrnoText(code));
}

Error OSErrorf(std::string_view op, std::string_view path, int code) {
  auto payload = std::make_shared<OSError>();
  payload->code = code;
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += ErrnoText(code);
  return Error::WithPayload(std::move(payload), std::move(message));
}

}  // namespace stw

// A directory a command writes into below a directory the operator named,
// held open so that no symbolic link or rename another local user plants
// afterwards can redirect what is written through it.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/files/fd.h"

namespace stw::files {

class OwnDir {
 public:
  // Opens the directory name directly inside parent without following a
  // symbolic link, creating it (mode 0755 before the umask) when absent.
  // A symbolic link, a non-directory or a directory that belongs to another
  // user is refused. parent itself is the caller's choice and is followed.
  static Result<OwnDir> Open(const std::string& parent, const std::string& name);

  // A path to entry inside the held directory that resolves through its
  // descriptor, for this process and for the children it starts, whatever
  // happens to the directory's name meanwhile.
  std::string Path(std::string_view entry) const;
  // The directory's name as opened, for messages.
  const std::string& Shown() const { return shown_; }

 private:
  OwnDir(UniqueFd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}
  UniqueFd fd_;
  std::string shown_;
};

}  // namespace stw::files

/*
 * Binds a directory's name to a descriptor once, so that later writes go to the directory that was
 * checked and not to whatever the name points at by then. Open vets the name, opens the parent,
 * and does its remaining lookups relative to the parent's descriptor or on the new one. Path then
 * turns the kept descriptor into a /proc path for code that needs a file name.
 */
#include "platform/files/own_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors/os_error.h"

namespace stw::files {

Result<OwnDir> OwnDir::Open(const std::string& parent, const std::string& name) {
  const std::string shown = parent + "/" + name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Fail(Errorf("{}: not a single directory name", shown));
  STW_ASSIGN_OR_RETURN(const UniqueFd parent_fd, files::Open(parent, O_RDONLY | O_DIRECTORY));
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent_fd.get(), name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    // Another process may create the name between the two calls. EEXIST is accepted because the
    // second openat applies the same flags to whatever stands there now.
    if (mkdirat(parent_fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(OSErrorf("mkdir", shown, errno));
    fd = openat(parent_fd.get(), name.c_str(), kFlags);
  }
  // A symbolic link can show up as either errno under these flags, so the entry itself is examined
  // to word the message.
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    struct stat link {};
    const bool is_link = fstatat(parent_fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(link.st_mode);
    return Fail(Errorf("{} is {}; nothing is written through it", shown,
                       is_link ? "a symbolic link" : "not a directory"));
  }
  if (fd < 0) return Fail(OSErrorf("open", shown, errno));
  UniqueFd owned(fd);
  struct stat st {};
  if (fstat(owned.get(), &st) != 0) return Fail(OSErrorf("stat", shown, errno));
  if (st.st_uid != geteuid()) {
    return Fail(Errorf("{} belongs to another user (uid {}); nothing is written through it", shown,
                       st.st_uid));
  }
  return OwnDir(std::move(owned), shown);
}

std::string OwnDir::Path(std::string_view entry) const {
  // The number of this process is spelled out because "/proc/self" in a child would mean the
  // child, where O_CLOEXEC has closed the descriptor after exec. The path works only while this
  // object holds fd_.
  std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_.get());
  if (!entry.empty()) path += "/" + std::string(entry);
  return path;
}

}  // namespace stw::files

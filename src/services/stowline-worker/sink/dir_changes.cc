#include "services/stowline-worker/sink/dir_changes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ranges>

#include "platform/crypto/crypto.h"
#include "platform/errors/os_error.h"
#include "platform/files/fd.h"
#include "services/stowline-worker/sink/atomic_write.h"

namespace stw::sink {
namespace {

std::string NewTempName() { return std::string(kTempPrefix) + crypto::RandomHex(8); }

// File systems without hard links (FAT and the like) refuse with these.
bool NoHardLinks(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK || err == ENOSYS;
}

Status Rename(int dir_fd, const std::string& from, const std::string& to) {
  if (renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) {
    return Fail(OSErrorf("rename", from + " " + to, errno));
  }
  return Ok();
}

Status CopyFile(int dir_fd, const std::string& name, const Writer& to) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd fd, files::Open(name, O_RDONLY, 0, dir_fd));
  char buf[1 << 16];
  for (;;) {
    STW_ASSIGN_OR_RETURN(const size_t n, files::ReadSome(fd.get(), buf, sizeof buf, name));
    if (n == 0) return Ok();
    STW_TRY(to(std::string_view(buf, n)));
  }
}

}  // namespace

Result<std::string> StageLink(const std::string& dir, int dir_fd, const std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string staged = NewTempName();
    if (linkat(dir_fd, name.c_str(), dir_fd, staged.c_str(), 0) == 0) return staged;
    if (errno == ENOENT) return std::string();
    if (errno == EEXIST) continue;
    if (!NoHardLinks(errno)) return Fail(OSErrorf("link", name + " " + staged, errno));
    STW_ASSIGN_OR_RETURN(auto copy, StagedFile::Create(dir));
    STW_TRY(CopyFile(dir_fd, name, copy->writer()));
    STW_TRY(copy->Finish());
    copy->Release();
    return copy->Name();
  }
  return Fail(Errorf("link {}: no free temporary name", name));
}

DirChanges::~DirChanges() {
  if (!committed_) Undo();
}

// What name holds, under a new temporary name: a link or copy
// (StageLink), so that name stays in place until it is replaced, or, with
// in_place false, name itself moved there. Empty when name does not exist.
Result<std::string> DirChanges::KeepAside(const std::string& name, bool in_place) {
  if (in_place) return StageLink(dir_, dir_fd_, name);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string kept = NewTempName();
    // renameat would replace an existing temporary name; it is random and
    // checked first, which is enough for names nobody else makes.
    if (faccessat(dir_fd_, kept.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (renameat(dir_fd_, name.c_str(), dir_fd_, kept.c_str()) == 0) return kept;
    if (errno == ENOENT) return std::string();
    return Fail(OSErrorf("rename", name + " " + kept, errno));
  }
  return Fail(Errorf("keep {}: no free temporary name", name));
}

Status DirChanges::Remove(const std::string& name) {
  STW_ASSIGN_OR_RETURN(std::string kept, KeepAside(name, false));
  if (!kept.empty()) done_.push_back({name, std::move(kept)});
  return Ok();
}

Status DirChanges::Install(const std::string& staged, const std::string& name) {
  STW_ASSIGN_OR_RETURN(std::string kept, KeepAside(name, true));
  // Recorded first: should the rename fail, undoing restores what was kept.
  done_.push_back({name, kept});
  if (auto renamed = Rename(dir_fd_, staged, name); !renamed) {
    if (kept.empty()) done_.pop_back();  // nothing to undo: name never changed
    return renamed;
  }
  // A rename between two names of one file does nothing and leaves both.
  unlinkat(dir_fd_, staged.c_str(), 0);
  return Ok();
}

void DirChanges::Commit() {
  for (const Change& change : done_) {
    if (!change.kept.empty()) unlinkat(dir_fd_, change.kept.c_str(), 0);
  }
  done_.clear();
  committed_ = true;
}

void DirChanges::Undo() {
  for (const Change& change : std::views::reverse(done_)) {
    if (change.kept.empty()) {
      unlinkat(dir_fd_, change.name.c_str(), 0);
    } else {
      renameat(dir_fd_, change.kept.c_str(), dir_fd_, change.name.c_str());
      // When name was never replaced, kept is a second link to it.
      unlinkat(dir_fd_, change.kept.c_str(), 0);
    }
  }
  done_.clear();
}

}  // namespace stw::sink

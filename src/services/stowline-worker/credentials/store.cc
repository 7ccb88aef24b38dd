/*
 * Keeps logins in one JSON file that serves as the index of them all, with the tokens either in
 * that file or in the OS keychain. Writers take the in-process lock and then the file lock, read
 * the whole document, change the keychain where needed and replace the file. List and Lookup
 * answer from the file without a lock, while Get follows the index to the keychain when the entry
 * says so. Keychain calls go through keychain(), which stops waiting when the time-out passes or
 * the context ends.
 */
#include "services/stowline-worker/credentials/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/errors/os_error.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"
#include "platform/files/private_file.h"
#include "platform/text/duration.h"
#include "platform/text/quote.h"
#include "services/stowline-worker/credentials/json_form.h"

namespace stw::credentials {
namespace {

// The lock file and the leftover temporaries are named after this too, so a change here moves all
// three.
constexpr const char* kFileName = "credentials.json";

Credential withoutSecrets(Credential c) {
  c.AccessToken.clear();
  c.RefreshToken.clear();
  return c;
}

// The entry of a login in the file: a keychain-held one keeps no tokens.
void put(Document& document, std::string_view key, const Credential& credential, Backend store) {
  // Replaces the whole entry, so nothing of an earlier login under this key survives in the file,
  // tokens included.
  document.credentials[std::string(key)] = {
      store == Backend::kKeychain ? withoutSecrets(credential) : credential, store};
}

Info InfoOf(const std::string& key, const Entry& entry) {
  Info info;
  // Assigns the Credential part alone; Key and Store are filled in below. Tokens are cleared for
  // file-held logins too.
  static_cast<Credential&>(info) = withoutSecrets(entry.credential);
  info.Key = key;
  info.Store = entry.store;
  return info;
}

}  // namespace

// The writer lock: the in-process lock, then the file lock. Members go in
// reverse order, so the file lock is released first.
class Store::WriterLock {
 public:
  WriterLock(std::unique_lock<std::mutex> held, files::FileLock file)
      : held_(std::move(held)), file_(std::move(file)) {}

 private:
  // Declared before file_ so that it is released last: another thread of this store cannot go for
  // the file lock while this one still has it.
  std::unique_lock<std::mutex> held_;
  files::FileLock file_;
};

Store Store::Open(std::string dir) {
  return Store(std::move(dir), SystemKeyring(), kKeychainTimeout);
}

// A null keyring is accepted: keychain calls then fail with ErrNoKeychain, a save in auto mode
// goes to the file, and Delete leaves the keychain out.
Store::Store(std::string dir, std::shared_ptr<Keyring> keyring, std::chrono::nanoseconds timeout,
             std::shared_ptr<const Clock> clock)
    : dir_(std::move(dir)),
      keyring_(std::move(keyring)),
      timeout_(timeout),
      clock_(OrSystemClock(std::move(clock))) {}

std::string Store::Path() const { return dir_ + "/" + kFileName; }

Result<std::unique_lock<std::mutex>> Store::hold(const Context& ctx) const {
  // Another operation of this store may be waiting on the keychain; the
  // wait for it ends with ctx.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  std::unique_lock held(*mu_, std::defer_lock);
  // The first try comes before any look at ctx, which matters only once there is something to wait
  // for. A mutex freed just after a failed try is noticed at the next poll, about 20 ms later.
  while (!held.try_lock()) {
    if (!ctx.SleepFor(kPoll)) return Fail(ctx.Err());
  }
  return held;
}

Result<Store::WriterLock> Store::lock(const Context& ctx) const {
  STW_ASSIGN_OR_RETURN(std::unique_lock<std::mutex> held, hold(ctx));
  // The lock file lies in this directory, so the directory has to exist first. A failure from here
  // on frees the mutex as held goes out of scope.
  if (auto made = files::MakePrivateDirs(dir_); !made)
    return Fail(Errorf("credentials: {}", made.error()));
  // The lock is on a file of its own because a write replaces credentials.json: a lock on that
  // file would stay with the replaced one.
  auto file = files::FileLock::Acquire(ctx, Path() + ".lock");
  if (!file) return Fail(Errorf("credentials: {}", file.error()));
  removeStaleTemporaries();
  return WriterLock(std::move(held), std::move(*file));
}

// A writer killed between writing the new file and renaming it leaves its
// temporary file, which holds secrets; under the writer lock every such file
// is a leftover.
void Store::removeStaleTemporaries() const {
  // Matches a name such as .credentials.json.x1.tmp, but neither credentials.json nor
  // credentials.json.lock, which lack the leading dot.
  const std::string prefix = std::string(".") + kFileName + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) std::filesystem::remove(entry, ec);
  }
}

Result<Document> Store::read() const {
  const std::string path = Path();
  auto fd = files::Open(path, O_RDONLY);
  if (!fd) {
    // No file yet means no logins, so a first save starts from an empty document. Other failures
    // are returned, which keeps a writer from replacing a file it could not read.
    if (Is(fd.error(), ErrNotExist)) return Document{};
    return Fail(Errorf("credentials: {}", fd.error()));
  }
  auto text = files::ReadAll(fd->get(), path);
  if (!text) return Fail(Errorf("credentials: {}", text.error()));
  auto document = DecodeDocument(*text);
  if (!document) {
    return Fail(Errorf("credentials: {} is not valid JSON ({}); move it away and log in again",
                       path, document.error().Message()));
  }
  // A format 2 file is refused before a writer can touch it, since write() would label it version
  // 1 again.
  if (document->version > 1) {
    return Fail(Errorf("credentials: {} was written by a newer version of the worker (format {})",
                       path, document->version));
  }
  return document;
}

Status Store::write(Document& document) const {
  document.version = 1;
  if (auto written = files::WritePrivateFile(Path(), EncodeDocument(document)); !written) {
    return Fail(Errorf("credentials: {}", written.error()));
  }
  return Ok();
}

// Each call runs on a thread of its own and delivers into a slot that the
// thread shares: a call abandoned after the time-out, or when ctx ends,
// finishes later without touching anything of the caller's.
template <typename T, typename Operation>
Result<T> Store::keychain(const Context& ctx, Operation operation) const {
  if (!keyring_) return Fail(Error(ErrNoKeychain));
  if (Error err = ctx.Err()) return Fail(err);
  struct Slot {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<T>> result;
    bool abandoned = false;
  };
  auto slot = std::make_shared<Slot>();
  // Ends at the time-out or with ctx, whichever comes first, so the one callback below covers
  // both.
  const Derived bounded = clock_->WithTimeout(ctx, timeout_);
  const DoneCallback watch = bounded.ctx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->abandoned = true;
    slot->done.notify_all();
  });
  std::thread([slot, keyring = keyring_, operation = std::move(operation)] {
    // Runs without the slot's mutex, so the callback can still mark the slot abandoned while the
    // keychain blocks.
    Result<T> result = operation(*keyring);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(result);
    slot->done.notify_all();
  }).detach();
  std::unique_lock lock(slot->mu);
  slot->done.wait(lock, [&slot] { return slot->result.has_value() || slot->abandoned; });
  // A result that is there wins even if the wait was abandoned at the same moment. Otherwise an
  // ended ctx gives its own error, and what remains is the time-out.
  if (slot->result) return std::move(*slot->result);
  if (Error err = ctx.Err()) return Fail(err);
  return Fail(Errorf(
      "the OS keychain did not answer within {} (it may be locked and waiting for a password prompt)",
      text::FormatDuration(timeout_)));
}

Status Store::setKeychain(const Context& ctx, std::string_view key,
                          const Credential& credential) const {
  // The operation owns its account and secret because its thread may outlive this call, and key is
  // only a view of the caller's text.
  return keychain<void>(ctx,
                        [account = std::string(key), secret = EncodeKeychainEntry(credential)](
                            Keyring& keyring) { return keyring.Set(kService, account, secret); });
}

// The file is replaced whole, so reading it needs no lock.
Result<std::vector<Info>> Store::List() const {
  STW_ASSIGN_OR_RETURN(const Document document, read());
  std::vector<Info> infos;
  infos.reserve(document.credentials.size());
  for (const auto& [key, entry] : document.credentials) infos.push_back(InfoOf(key, entry));
  return infos;  // a std::map: in byte order of the keys
}

// Needs no keychain, so a keychain-held login is found even while the keychain is locked.
Result<Info> Store::Lookup(std::string_view key) const {
  STW_ASSIGN_OR_RETURN(const Document document, read());
  const auto it = document.credentials.find(std::string(key));
  if (it == document.credentials.end()) return Fail(Error(ErrNothingStored));
  return InfoOf(it->first, it->second);
}

// Takes the in-process lock but not the file lock: it waits for a Save through this store that has
// changed the keychain and not yet the file, and creates no directory or lock file.
Result<Credential> Store::Get(const Context& ctx, std::string_view key) const {
  STW_ASSIGN_OR_RETURN(const std::unique_lock<std::mutex> held, hold(ctx));
  STW_ASSIGN_OR_RETURN(const Document document, read());
  const auto it = document.credentials.find(std::string(key));
  if (it == document.credentials.end()) return Fail(Error(ErrNothingStored));
  if (it->second.store != Backend::kKeychain) return it->second.credential;
  auto secret = keychain<std::string>(ctx, [account = std::string(key)](Keyring& keyring) {
    return keyring.Get(kService, account);
  });
  if (!secret) {
    if (Is(secret.error(), ErrKeychainNotFound)) {
      return Fail(Errorf(
          "credentials: {} lists {} in the OS keychain, but the keychain has no such entry; log in again",
          Path(), key));
    }
    return Fail(Errorf("credentials: read {} from the OS keychain: {}", key, secret.error()));
  }
  // For a keychain-held login the whole credential comes from the keychain entry; the file's copy
  // of the other fields is not merged in.
  auto credential = DecodeKeychainEntry(*secret);
  if (!credential) {
    return Fail(Errorf("credentials: the OS keychain entry {}/{} is not valid; log in again",
                       kService, key));
  }
  return credential;
}

Result<Saved> Store::Save(const Context& ctx, std::string_view key, const Credential& credential,
                          Mode mode) {
  STW_ASSIGN_OR_RETURN(const WriterLock held, lock(ctx));
  STW_ASSIGN_OR_RETURN(Document document, read());
  const auto earlier = document.credentials.find(std::string(key));
  // Worked out now because put() below overwrites the entry that earlier points to.
  const bool was_in_keychain =
      earlier != document.credentials.end() && earlier->second.store == Backend::kKeychain;
  Saved saved;
  switch (mode) {
    case Mode::kAuto: {
      // Any failure, a time-out included, sends the login to the file, and the reason goes back in
      // Fallback instead of failing the save.
      const Status set = setKeychain(ctx, key, credential);
      saved.Store = set ? Backend::kKeychain : Backend::kFile;
      if (!set) saved.Fallback = set.error();
      break;
    }
    case Mode::kKeychain:
      if (const Status set = setKeychain(ctx, key, credential); !set) {
        return Fail(Errorf("credentials: store {} in the OS keychain: {}", key, set.error()));
      }
      saved.Store = Backend::kKeychain;
      break;
    case Mode::kFile:
      saved.Store = Backend::kFile;
      break;
  }
  put(document, key, credential, saved.Store);
  // Written before the old keychain entry is deleted: if a kFile save fails here, the file still
  // points to the keychain and that entry is still there.
  STW_TRY(write(document));
  if (saved.Store == Backend::kFile && was_in_keychain) {
    // No stale secret stays behind; a failure here changes nothing stored.
    (void)keychain<void>(ctx, [account = std::string(key)](Keyring& keyring) {
      return keyring.Delete(kService, account);
    });
  }
  return saved;
}

// Replaces an existing login only, so one deleted in the meantime is not brought back. It stays in
// the backend its entry names: after a fallback to the file, later updates go to the file without
// trying the keychain.
Result<Saved> Store::Update(const Context& ctx, std::string_view key,
                            const Credential& credential) {
  STW_ASSIGN_OR_RETURN(const WriterLock held, lock(ctx));
  STW_ASSIGN_OR_RETURN(Document document, read());
  const auto it = document.credentials.find(std::string(key));
  if (it == document.credentials.end()) return Fail(Error(ErrNothingStored));
  Saved saved;
  saved.Store = it->second.store;
  if (saved.Store == Backend::kKeychain) {
    // On failure the earlier keychain entry stays; the file now holds the
    // newer login, and the index says so.
    if (const Status set = setKeychain(ctx, key, credential); !set) {
      saved.Store = Backend::kFile;
      saved.Fallback = set.error();
    }
  }
  put(document, key, credential, saved.Store);
  STW_TRY(write(document));
  return saved;
}

// The flag tells whether anything was removed, and the error may accompany it: a file-held login
// whose older keychain copy is locked gives true together with an error.
std::pair<bool, Error> Store::Delete(const Context& ctx, std::string_view key) {
  auto held = lock(ctx);
  if (!held) return {false, held.error()};
  auto document = read();
  if (!document) return {false, document.error()};
  const auto it = document->credentials.find(std::string(key));
  const bool in_file = it != document->credentials.end();
  const bool in_keychain = in_file && it->second.store == Backend::kKeychain;
  bool removed = false;
  Error older;
  if (keyring_) {
    // A login kept in the file may still have an older copy in the
    // keychain, left when a save fell back to the file: it goes too.
    const Status deleted = keychain<void>(ctx, [account = std::string(key)](Keyring& keyring) {
      return keyring.Delete(kService, account);
    });
    if (deleted) {
      removed = true;
    } else if (in_keychain && !Is(deleted.error(), ErrKeychainNotFound)) {
      return {false,
              Errorf("credentials: remove {} from the OS keychain: {}", key, deleted.error())};
    } else if (in_file && Is(deleted.error(), ErrKeychainLocked)) {
      older = Errorf(
          "credentials: an older copy of {} stays in the OS keychain, which is locked; unlock it and log out again",
          key);
    }
  }
  if (in_file) {
    document->credentials.erase(it);
    // If this fails, removed may already be true, because the keychain's copy went first.
    if (const Status written = write(*document); !written) return {removed, written.error()};
    removed = true;
  }
  return {removed, older};
}

// Rehearses a save without storing a login: the locks are taken and the file is read, so a damaged
// or newer file is reported here. The keychain is asked in kKeychain mode only, since auto can
// fall back to the file.
Status Store::CheckWritable(const Context& ctx, Mode mode) {
  STW_ASSIGN_OR_RETURN(const WriterLock held, lock(ctx));
  STW_TRY(read());
  // Asks about the directory, not the file, because replacing the file means creating and renaming
  // within the directory.
  if (access(dir_.c_str(), W_OK) != 0)
    return Fail(Errorf("credentials: {}", OSErrorf("access", dir_, errno)));
  if (mode == Mode::kKeychain) {
    if (const Status usable = keychain<void>(ctx, [](Keyring& keyring) { return keyring.Check(); });
        !usable) {
      return Fail(
          Errorf("credentials: the OS keychain cannot store a login now: {}", usable.error()));
    }
  }
  return Ok();
}

}  // namespace stw::credentials

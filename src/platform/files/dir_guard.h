// A directory tree deleted with its guard, on every way out.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace stw::files {

class DirGuard {
 public:
  DirGuard() = default;
  explicit DirGuard(std::string dir) : dir_(std::move(dir)) {}
  DirGuard(DirGuard&& other) noexcept : dir_(other.Release()) {}
  DirGuard& operator=(DirGuard&& other) noexcept {
    if (this != &other) {
      Remove();
      dir_ = other.Release();
    }
    return *this;
  }
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;
  ~DirGuard() { Remove(); }

  const std::string& Dir() const { return dir_; }
  // Keeps the tree: the caller owns it now.
  std::string Release() { return std::exchange(dir_, std::string()); }

 private:
  void Remove() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  std::string dir_;
};

}  // namespace stw::files

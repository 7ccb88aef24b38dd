// A temporary directory for one test, deleted with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace stw::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes a file (parents created) and returns its path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;
  // Writes an executable shell script and returns its path.
  std::string Script(const std::string& name, const std::string& body) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);

}  // namespace stw::testing

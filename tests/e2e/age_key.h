// An age identity made by the real age-keygen for a test, with its public
// key.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace stw::e2e {

struct AgeKey {
  std::string file;       // the identity, as age-keygen wrote it
  std::string recipient;  // "age1…"
};

inline AgeKey MakeAgeKey(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  EXPECT_EQ(std::system(("age-keygen -o " + file.string() + " >/dev/null 2>&1").c_str()), 0);
  std::string text = stw::testing::ReadFile(file.string());
  text = text.substr(text.find("age1"));
  return {file.string(), text.substr(0, text.find('\n'))};
}

}  // namespace stw::e2e

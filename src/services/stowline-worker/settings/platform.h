// The platform the worker was built for, as the version text and the
// control plane name it: the system and the processor in Go's words.
#pragma once

#include <string>
#include <string_view>

namespace stw::settings {

inline constexpr std::string_view kOS = "linux";

// "amd64", "arm64" and the like.
constexpr std::string_view Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// "linux/amd64".
inline std::string BuildPlatform() { return std::string(kOS) + "/" + std::string(Architecture()); }

}  // namespace stw::settings

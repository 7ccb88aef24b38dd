// Faults injected into the worker at exact system calls, by strace.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/temp_dir.h"

namespace stw::e2e {

// strace that makes the nth call of a system call fail or kill the worker,
// writing what it traced to trace. -f reaches the worker's threads; its git
// children rename and sync through other calls (rename, fsync) than the
// ones injected here.
inline std::vector<std::string> Inject(const std::string& call, const std::string& fault, int n,
                                       const std::filesystem::path& trace) {
  return {"strace", "-f",
          "-o",     trace.string(),
          "-e",     "trace=" + call,
          "-e",     "inject=" + call + ":" + fault + ":when=" + std::to_string(n)};
}

// Whether the traced run met the fault at all (it makes fewer calls than n).
inline bool Injected(const std::filesystem::path& trace) {
  const std::string traced = stw::testing::ReadFile(trace);
  return traced.find("(INJECTED)") != std::string::npos ||
         traced.find("+++ killed by SIGKILL") != std::string::npos;
}

// Whether strace may trace processes here (a container may forbid ptrace).
inline bool CanTrace() {
  process::Options o;
  o.path = "strace";
  o.args = {"-f", "-o", "/dev/null", "true"};
  o.env = process::InheritedEnvironment();
  return process::Run(Background(), o).exit_code == 0;
}

}  // namespace stw::e2e

// Lists one source's repositories with the worker's lister and prints the
// time it took, the count and this process's peak memory.
//   list_repositories <api base URL> <listing path>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "services/stowline-worker/discovery/discovery.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: list_repositories BASE_URL PATH\n");
    return 2;
  }
  stw::discovery::Lister lister;
  lister.BaseURL = argv[1];
  lister.Sources = {{"benchmark", argv[2], {{"type", {"all"}}}, nullptr, false}};
  lister.Log = stw::logging::New("", "error", nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto repos = lister.List(stw::Background());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!repos) {
    std::fprintf(stderr, "%s\n", repos.error().Message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f count=%zu peak_rss_kib=%ld\n", seconds, repos->size(), usage.ru_maxrss);
  return 0;
}

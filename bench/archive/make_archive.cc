// Makes one archive of a repository with the worker's archive maker and
// prints the time it took and this process's peak memory.
//   make_archive <source> <work dir> <bundle|tarball>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "services/stowline-worker/archive/maker.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_archive SOURCE WORKDIR FORMAT\n");
    return 2;
  }
  stw::archive::Maker maker;
  maker.TempDir = argv[2];
  const std::string format = argv[3];
  const auto key = stw::archive::Key("bench", "repo", format);
  const auto start = std::chrono::steady_clock::now();
  auto made = maker.Make(stw::Background(), {"bench/repo", "repo", argv[1], {}, {}}, format, *key);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f size=%lld sha256=%s peak_rss_kib=%ld\n", seconds,
              static_cast<long long>(made->Size), made->SHA256.c_str(), usage.ru_maxrss);
  return 0;
}

// Makes one archive of a repository with the worker's archive maker (and
// encrypts it as a run does, when recipients are given) and prints the time
// it took and this process's peak memory.
//   make_archive <source> <work dir> <bundle|tarball> [age1…[,age1…]]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/engine/encryption.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: make_archive SOURCE WORKDIR FORMAT [RECIPIENTS]\n");
    return 2;
  }
  std::vector<stw::age::Recipient> recipients;
  if (argc == 5) {
    auto parsed = stw::age::ParseRecipients(argv[4], "RECIPIENTS");
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().Message().c_str());
      return 2;
    }
    recipients = std::move(*parsed);
  }
  stw::archive::Maker maker;
  maker.TempDir = argv[2];
  const std::string format = argv[3];
  const auto key = stw::archive::Key("bench", "repo", format);
  const auto start = std::chrono::steady_clock::now();
  auto made = maker.Make(stw::Background(), {"bench/repo", "repo", argv[1], {}, {}}, format, *key);
  if (made && !recipients.empty()) {
    if (auto sealed = stw::engine::EncryptArchive(stw::Background(), recipients, *made); !sealed) {
      std::fprintf(stderr, "%s\n", sealed.error().Message().c_str());
      return 1;
    }
  }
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

// Encrypts one file to the given recipients with the worker's encryption
// and prints the time it took and this process's peak memory.
//   encrypt_file <in> <out> <age1…[,age1…]>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "platform/age/file.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: encrypt_file IN OUT RECIPIENTS\n");
    return 2;
  }
  auto recipients = stw::age::ParseRecipients(argv[3], "RECIPIENTS");
  if (!recipients) {
    std::fprintf(stderr, "%s\n", recipients.error().Message().c_str());
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto sealed = stw::age::EncryptFile(stw::Background(), *recipients, argv[1], argv[2]);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!sealed) {
    std::fprintf(stderr, "%s\n", sealed.error().Message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f size=%lld peak_rss_kib=%ld\n", seconds,
              static_cast<long long>(sealed->size), usage.ru_maxrss);
  return 0;
}

// Stores one file with the worker's S3 sink and prints the time it took and
// this process's peak memory.
//   put_archive <endpoint> <bucket> <file> <sha256>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "services/stowline-worker/sink/s3.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: put_archive ENDPOINT BUCKET FILE SHA256\n");
    return 2;
  }
  struct stat st {};
  if (stat(argv[3], &st) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  auto sink = stw::sink::S3::NewS3(stw::Background(), {.Endpoint = argv[1],
                                                       .UseSSL = false,
                                                       .Bucket = argv[2],
                                                       .AccessKeyID = "S3RVER",
                                                       .SecretAccessKey = "S3RVER",
                                                       .Log = stw::logging::Logger()});
  if (!sink) {
    std::fprintf(stderr, "%s\n", sink.error().Message().c_str());
    return 1;
  }
  auto file = stw::sink::FileReadStream::Open(argv[3]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().Message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto put = (*sink)->Put(stw::Background(), "bench__archive.bundle", **file, st.st_size, argv[4]);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!put) {
    std::fprintf(stderr, "%s\n", put.error().Message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f peak_rss_kib=%ld\n", seconds, usage.ru_maxrss);
  return 0;
}

// fakehub --repos DIR [--generate N] [--wikis true] [--metadata I:P:C]
//         [--assets N:KIB] [--lfs N:KIB] [--listing N] [--port P]
//         [--token T:LOGIN] [--rate-limit N]
// Serves a fake GitHub on 127.0.0.1 until interrupted; prints its address.
// With --rate-limit, N metadata requests are answered in an hour's window,
// which SIGHUP starts again.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/text/strings.h"
#include "tools/fakehub/fakehub.h"

int main(int argc, char** argv) {
  std::string repos;
  int generate = 0, listing = 0, port = 0;
  bool wikis = false;
  int issues = 0, pulls = 0, comments = 0, assets = 0, asset_kib = 0, lfs = 0, lfs_kib = 0;
  int64_t rate_limit = -1;
  std::vector<std::pair<std::string, std::string>> tokens;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--repos") {
      repos = value;
    } else if (flag == "--generate") {
      generate = std::atoi(value.c_str());
    } else if (flag == "--wikis") {
      wikis = value == "true";
    } else if (flag == "--metadata") {
      // issues:pulls:comments for each generated repository
      if (std::sscanf(value.c_str(), "%d:%d:%d", &issues, &pulls, &comments) != 3) {
        std::fprintf(stderr, "fakehub: --metadata wants ISSUES:PULLS:COMMENTS\n");
        return 2;
      }
    } else if (flag == "--assets") {
      // a release of each generated repository with this many assets of this many KiB
      if (std::sscanf(value.c_str(), "%d:%d", &assets, &asset_kib) != 2) {
        std::fprintf(stderr, "fakehub: --assets wants COUNT:KIB\n");
        return 2;
      }
    } else if (flag == "--lfs") {
      // the same LFS objects in every generated repository: this many of this many KiB
      if (std::sscanf(value.c_str(), "%d:%d", &lfs, &lfs_kib) != 2) {
        std::fprintf(stderr, "fakehub: --lfs wants COUNT:KIB\n");
        return 2;
      }
    } else if (flag == "--listing") {
      listing = std::atoi(value.c_str());
    } else if (flag == "--rate-limit") {
      rate_limit = std::atoll(value.c_str());
    } else if (flag == "--port") {
      port = std::atoi(value.c_str());
    } else if (flag == "--token") {
      const size_t colon = value.find(':');
      tokens.emplace_back(value.substr(0, colon),
                          colon == std::string::npos ? "" : value.substr(colon + 1));
    } else {
      std::fprintf(stderr, "fakehub: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (repos.empty() || argc % 2 == 0) {
    std::fprintf(
        stderr,
        "usage: fakehub --repos DIR [--generate N] [--wikis true] [--metadata I:P:C] [--assets N:KIB] [--lfs N:KIB] [--listing N] [--port P] [--token T:LOGIN] [--rate-limit N]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  stw::fakehub::FakeHub hub(repos);
  for (const auto& [token, login] : tokens) hub.AddToken(token, login);
  if (generate > 0) hub.Generate(generate, "sample", wikis);
  if (issues + pulls > 0) hub.GenerateMetadata("sample", issues, pulls, comments);
  if (assets > 0) hub.GenerateAssets("sample", assets, int64_t{asset_kib} * 1024);
  if (lfs > 0) hub.GenerateLFS("sample", lfs, int64_t{lfs_kib} * 1024);
  // Listed repositories without git data, for listing benchmarks.
  for (int i = 1; i <= listing; ++i) {
    stw::fakehub::RepoMeta meta;
    meta.owner = "listing";
    char name[32];
    std::snprintf(name, sizeof name, "repo-%05d", i);
    meta.name = name;
    meta.has_git = false;
    meta.pushed_at = "2026-01-01T00:00:00Z";
    hub.AddRepo(meta);
  }
  const auto new_window = [&hub, rate_limit] {
    hub.SetRateLimit(rate_limit, std::chrono::hours(1));
  };
  new_window();
  hub.Start(port);
  std::printf("%s\n", hub.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig == SIGHUP) new_window();
  hub.Stop();
  return 0;
}

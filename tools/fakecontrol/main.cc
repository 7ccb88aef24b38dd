// fakecontrol [--port P] [--ttl SECONDS] [--heartbeat SECONDS] [--delay SECONDS] [--login LOGIN]
// --delay makes every call of the worker wait that long for its answer.
// Serves a control plane for tests and the demo on 127.0.0.1 until
// interrupted; prints its address.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/fakecontrol/fakecontrol.h"

int main(int argc, char** argv) {
  stw::fakecontrol::Options options;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") {
      port = std::atoi(value.c_str());
    } else if (flag == "--ttl") {
      options.ttl_seconds = std::atof(value.c_str());
    } else if (flag == "--heartbeat") {
      options.heartbeat_seconds = std::atof(value.c_str());
    } else if (flag == "--delay") {
      options.delay_seconds = std::atof(value.c_str());
    } else if (flag == "--login") {
      options.login = value;
    } else {
      std::fprintf(stderr, "fakecontrol: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(
        stderr,
        "usage: fakecontrol [--port P] [--ttl SECONDS] [--heartbeat SECONDS] [--delay SECONDS] [--login LOGIN]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  stw::fakecontrol::FakeControl control(options);
  control.Start(port);
  std::printf("%s\n", control.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  control.Stop();
  return 0;
}

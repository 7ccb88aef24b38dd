// A second process for the store's tests: saves COUNT logins named
// PREFIX-0 ... PREFIX-<COUNT-1> into the store over DIR, one save at a time.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/stowline-worker/credentials/store.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: save_helper DIR PREFIX COUNT\n");
    return 2;
  }
  stw::credentials::Store store(argv[1], nullptr, std::chrono::seconds(1));
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    stw::credentials::Credential login;
    login.Kind = std::string(stw::credentials::kKindGhCLI);
    login.AccessToken = "token";
    const std::string key = std::string(argv[2]) + "-" + std::to_string(i);
    if (auto saved = store.Save(stw::Background(), key, login, stw::credentials::Mode::kFile);
        !saved) {
      std::fprintf(stderr, "%s\n", saved.error().Message().c_str());
      return 1;
    }
  }
  return 0;
}

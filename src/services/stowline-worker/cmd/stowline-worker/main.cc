#include <exception>
#include <iostream>

#include "services/stowline-worker/commands/dispatch.h"

int main(int argc, char** argv) {
  try {
    return stw::commands::Main(stw::commands::Args(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "stowline-worker: internal error: " << e.what() << '\n';
    return 1;
  }
}

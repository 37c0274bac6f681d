// The kelpo-agent process: sets the allocator's policy, runs app::Main and ends the
// process with its status without running static destructors, which workers still
// running may be using.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/agent/app/app.h"
#include "internal/core/memory.h"

int main(int argc, char** argv) {
  kelpo::core::TuneMalloc();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = kelpo::app::Main(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}

// The kelpo-task operator tool: runs one task of the agent's catalogue on this node.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/agent/app/app.h"
#include "internal/agent/app/catalogue.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = kelpo::app::TaskMain(args, std::cout, std::cerr, kelpo::app::Handlers());
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}

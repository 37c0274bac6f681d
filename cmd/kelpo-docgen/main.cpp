// kelpo-docgen DIR: writes kelpo-agent.8, kelpo-task.8 and the bash completion
// kelpo-task.bash into DIR, from the same flag and parameter tables as the programs.
// Run at build time; the package installs what it writes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "internal/agent/app/manual.h"

namespace {

bool write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "kelpo-docgen: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kelpo-docgen DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  const auto types = kelpo::app::CatalogueTypes();
  bool ok = write(dir + "/kelpo-agent.8", kelpo::app::AgentManual()) &&
            write(dir + "/kelpo-task.8", kelpo::app::TaskManual(types)) &&
            write(dir + "/kelpo-task.bash", kelpo::app::TaskCompletion(types));
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(ok ? 0 : 1);
}

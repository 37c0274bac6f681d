/*
 * Answers questions about processes from the numeric entry names in /proc. Descendants first maps
 * each readable process to its parent, then walks down from pid over that map, so processes
 * starting or ending during the walk do not affect it.
 */
#include "internal/testing/process_tree.h"

#include <dirent.h>

#include <cstdlib>
#include <map>
#include <string_view>

#include "internal/core/fs.h"
#include "internal/core/text.h"

namespace kelpo::testing {
namespace {

// The numeric entries of a /proc directory.
std::vector<pid_t> numericEntries(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    // The whole name must be a number: "123" is kept, while "self" and "12a" are dropped.
    if (end != e->d_name && *end == '\0' && n > 0) out.push_back(static_cast<pid_t>(n));
  }
  ::closedir(d);
  return out;
}

}  // namespace

int ThreadCount(pid_t pid) {
  const std::vector<pid_t> tasks = numericEntries("/proc/" + std::to_string(pid) + "/task");
  return tasks.empty() ? -1 : static_cast<int>(tasks.size());
}

std::vector<std::string> Descendants(pid_t pid) {
  struct Proc {
    pid_t parent;
    std::string comm;
  };
  std::map<pid_t, Proc> procs;
  for (pid_t p : numericEntries("/proc")) {
    auto stat = core::ReadFile("/proc/" + std::to_string(p) + "/stat", 4096);
    if (!stat) continue;
    // "PID (COMM) STATE PPID ...": the command name may hold blanks and parentheses.
    const size_t open = stat->find('(');
    // Searching from the end keeps parentheses in the name: "42 (a) b) S 7" gives the name "a) b",
    // and the fields after it start with "S" and the parent 7.
    const size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::vector<std::string> rest = core::Fields(std::string_view(*stat).substr(close + 1));
    if (rest.size() < 2) continue;
    procs[p] = {static_cast<pid_t>(std::atol(rest[1].c_str())),
                stat->substr(open + 1, close - open - 1)};
  }
  std::vector<std::string> out;
  // Used as a stack, so the newest find is expanded first: if 10 has children 11 and 12, with
  // children 13 and 14 respectively, the output order is 11, 12, 14, 13.
  std::vector<pid_t> parents = {pid};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& [p, proc] : procs) {
      if (proc.parent != parent) continue;
      out.push_back(std::to_string(p) + " " + proc.comm);
      parents.push_back(p);
    }
  }
  return out;
}

}  // namespace kelpo::testing

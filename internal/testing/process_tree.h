// What a running process holds, read from /proc: its threads and the processes
// descended from it, for tests that check a program leaves nothing running behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelpo::testing {

// ThreadCount is the number of threads of process pid (the entries of /proc/PID/task),
// or -1 when they cannot be read.
int ThreadCount(pid_t pid);

// Descendants lists the processes descended from pid (its children, theirs, and so
// on), found through the parent of every process in /proc, each as "PID COMM" with
// the command name of /proc/PID/stat. A process that ends while being read is left
// out.
std::vector<std::string> Descendants(pid_t pid);

}  // namespace kelpo::testing

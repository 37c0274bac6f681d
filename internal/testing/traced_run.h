// RunTraced runs a writer in a child process under strace, which can fail or kill it
// at chosen system calls: how a test shows what a crash or a full disk at each call
// of a writer that makes its own system calls leaves behind.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelpo::testing {

// RunTraced forks; the child runs write(true) first, before strace attaches, so that
// the sanitizers' first-time work (writes of their own) is done and the traced calls
// are the same in every run, then write(false) under strace tracing `calls` (a
// "trace=" list) with `inject` (an "-e inject=" value; empty: none), the trace going
// to trace_file. The answer is the child's exit: 0 when write succeeded, 1 when it
// failed, -1 when it was killed, -2 when the test could not set it up.
// With follow_children the programs the writer starts are traced too (strace -f,
// every line then starting with the process id), and strings are written whole
// enough to show an argument list.
int RunTraced(const std::function<bool(bool warm_up)>& write, const std::string& calls,
              const std::string& inject, const std::string& trace_file,
              bool follow_children = false);

// The system calls a plan must never make, for RunTraced with follow_children.
extern const char kChangingCalls[];

// ChangesInTrace lists the traced lines, of a trace made with follow_children and
// kChangingCalls, that show a change: a program started whose name is not in
// `readers` ("sh" only for "command -v"), or a file opened for writing, renamed,
// removed, linked, created or given a mode anywhere but under /proc, /sys, /dev/null
// and the directories of `allowed`. A call that failed changed nothing and is left out,
// as is an unnamed file (O_TMPFILE).
std::vector<std::string> ChangesInTrace(const std::string& trace_file,
                                        const std::vector<std::string>& readers,
                                        const std::vector<std::string>& allowed);

// TracedCalls counts the calls of each name in a trace that RunTraced wrote.
std::map<std::string, int> TracedCalls(const std::string& trace_file);

}  // namespace kelpo::testing

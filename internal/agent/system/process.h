// The mechanics of one child process, shared by the command runner and the node-fact
// commands: start it without a shell, read its output, kill its process group when
// the context ends, and reap it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace kelpo::system {

// Where the child's standard error goes.
enum class Stderr {
  kMerged,   // into the same pipe as standard output, interleaved as written
  kDiscard,  // to /dev/null
};

// ChunkFunc receives the output as it is read, in chunks of any size; the view is
// valid only during the call. A call that waits holds the child up on a full pipe.
using ChunkFunc = std::function<void(std::string_view chunk)>;

// RunProcess starts `path` (an absolute or relative path, never looked up) with
// argv (NULL-terminated, argv[0] first) and envp (NULL-terminated; null for the
// agent's own environment), standard input from /dev/null, in a process group of
// its own with an empty signal mask, default dispositions and only descriptors 0-2.
// It feeds the output to `out` until the pipe ends, and returns once the child is
// reaped: nothing on exit status 0, otherwise the cause (ExitStatusError,
// SignalError, or ExecFailedError when it could not start).
//
// When ctx ends, the child's process group is killed (SIGKILL). Helpers that still
// hold the pipe one second after the child has exited are left running and the pipe
// is abandoned, so the call never waits on them for ever; only the context's end
// kills anything. Safe to call from many threads at once.
[[nodiscard]] std::optional<core::Error> RunProcess(const core::Context& ctx,
                                                    const std::string& path, char* const argv[],
                                                    char* const envp[], Stderr err,
                                                    const ChunkFunc& out);

}  // namespace kelpo::system

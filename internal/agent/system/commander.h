// The one road by which tasks run external programs: Commander, and Exec, its
// implementation over operating-system processes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/files.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/log_func.h"

namespace kelpo::system {

// Commander runs one program to its end; every output line goes to `log`.
// Implementations are safe for concurrent use.
//
// A command either changes the node (Run, RunWithEnv) or only reads it (Read). The
// split is what lets a plan run every probe for real and record every change instead
// of making it, so a command of unknown effect goes through Run: in a plan a Run is
// never started.
class Commander {
 public:
  virtual ~Commander() = default;
  // Run runs a program that may change the node.
  [[nodiscard]] virtual core::Status Run(const core::Context& ctx, const core::LogFunc& log,
                                         const std::string& program,
                                         const std::vector<std::string>& args) const = 0;
  // RunWithEnv is Run with NAME=value entries added to this one program's
  // environment, after the runner's own (a later entry wins). It carries values that
  // must stay out of every argument list, which any local user can read. This
  // default serves runners without an environment of their own: with no entries it
  // is Run, and with entries it refuses to run rather than drop them.
  [[nodiscard]] virtual core::Status RunWithEnv(const core::Context& ctx, const core::LogFunc& log,
                                                const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) const;
  // Read runs a program that only reads the node (lsblk, blkid, findmnt, ip -o addr,
  // wg show, systemctl is-active, ...): a plan runs it for real. Outside a plan it is
  // Run, so runners and test doubles see reads and changes alike.
  [[nodiscard]] virtual core::Status Read(const core::Context& ctx, const core::LogFunc& log,
                                          const std::string& program,
                                          const std::vector<std::string>& args) const {
    return Run(ctx, log, program, args);
  }
  // KnownAfter names the earlier change whose outcome a read with these arguments
  // would show ("mkfs.xfs -f /dev/sdb" for a blkid of /dev/sdb): only a plan, which
  // has not made that change, answers with one; everything else answers empty.
  virtual std::string KnownAfter(const std::vector<std::string>& args) const;
  // Fs is the file layer through which the handler that holds this runner changes
  // files: the system's own, or a plan's recorder.
  virtual const Files& Fs() const;
};

// Exec runs programs as child processes without a shell: standard input from
// /dev/null, standard output and error merged on one pipe and split into lines, the
// child in its own process group, which is killed (SIGKILL) when the context ends.
// Helpers that still hold the output pipe one second after the child has exited are
// left running and the pipe is abandoned (no more reading, our end closed), so Run
// never waits on them for ever; daemons that keep an inherited descriptor, or let go
// of it (a userspace WireGuard started by wg-quick), are never killed by a normal
// exit. Run returns once the child is reaped and the pipe drained or abandoned. A
// context that has already ended starts nothing.
// Errors: "PROGRAM: CAUSE: LAST-LINE" or "PROGRAM: CAUSE".
// `log` runs on the calling thread and may block: the child then waits on the pipe.
class Exec : public Commander {
 public:
  Exec() = default;
  explicit Exec(std::vector<std::string> env) : Env(std::move(env)) {}
  [[nodiscard]] core::Status Run(const core::Context& ctx, const core::LogFunc& log,
                                 const std::string& program,
                                 const std::vector<std::string>& args) const override;
  // The environment is the agent's, then Env, then `env`; a later entry wins.
  [[nodiscard]] core::Status RunWithEnv(const core::Context& ctx, const core::LogFunc& log,
                                        const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) const override;

  // NAME=value entries added to the agent's environment; a later entry wins.
  std::vector<std::string> Env;
};

// The causes of a failed run, with the texts the control plane sees. Each keeps its
// kind and code, so callers can read an exit status through any number of wraps.
// "exit status N"; kind kExitStatus, Code() N.
core::Error ExitStatusError(int status);
// "signal: killed", "signal: terminated", ... (" (core dumped)" appended when the
// child dumped core); kind kSignaled, Code() the signal number.
core::Error SignalError(int signal, bool core_dumped = false);
// `exec: "NAME": executable file not found in $PATH`; kind kExecNotFound.
core::Error ExecNotFoundError(std::string_view name);
// "fork/exec PATH: " and the system's message; kind kExecFailed, Code() errno.
core::Error ExecFailedError(std::string_view path, int err);

// RunError is the error of a failed run: "PROGRAM: CAUSE: LAST-LINE", or
// "PROGRAM: CAUSE" when the program printed nothing but blanks; the cause stays in
// the chain. Test doubles of the Commander build their errors with it too.
core::Error RunError(std::string_view program, const core::Error& cause,
                     std::string_view last_line);

// LookPath finds an executable named `name` (no slash) in the directories of the
// agent's PATH, skipping relative entries: a root agent never runs a program found
// through its working directory. The error is ExecNotFoundError.
[[nodiscard]] core::Result<std::string> LookPath(std::string_view name);

// OrExec returns cmd, or a new Exec with `env` when cmd is empty; the accessor that
// every handler's Cmd field goes through.
std::shared_ptr<const Commander> OrExec(const std::shared_ptr<const Commander>& cmd,
                                        std::vector<std::string> env = {});

}  // namespace kelpo::system

// The one road by which tasks run external programs: Commander, and Exec, its
// implementation over operating-system processes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/text.h"

namespace kelpo::system {

// Commander runs one program to its end; every output line goes to `log`.
// Implementations are safe for concurrent use.
class Commander {
 public:
  virtual ~Commander() = default;
  virtual core::Status Run(const core::Context& ctx, const core::LogFunc& log,
                           const std::string& program,
                           const std::vector<std::string>& args) const = 0;
};

// Exec runs programs as child processes without a shell: standard input from
// /dev/null, standard output and error merged on one pipe and split into lines, the
// child in its own process group, which is killed (SIGKILL) when the context ends.
// Errors: "PROGRAM: CAUSE: LAST-LINE" or "PROGRAM: CAUSE".
class Exec : public Commander {
 public:
  Exec() = default;
  explicit Exec(std::vector<std::string> env) : Env(std::move(env)) {}
  core::Status Run(const core::Context& ctx, const core::LogFunc& log, const std::string& program,
                   const std::vector<std::string>& args) const override;

  // NAME=value entries added to the agent's environment; a later entry wins.
  std::vector<std::string> Env;
};

// OrExec returns cmd, or a new Exec with `env` when cmd is empty; the accessor that
// every handler's Cmd field goes through.
std::shared_ptr<const Commander> OrExec(const std::shared_ptr<const Commander>& cmd,
                                        std::vector<std::string> env = {});

}  // namespace kelpo::system

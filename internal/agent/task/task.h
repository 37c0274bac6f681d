// The contract of every task handler and the registry that runs a handler by its
// type under its run policy: attempts, a time limit per attempt and a growing pause.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/log_func.h"
#include "internal/core/text.h"

namespace kelpo::task {

// Task parameters, taken unchanged from the server's command.
using Params = std::map<std::string, std::string>;

// Param reads a parameter; a missing key reads as the empty text.
std::string Param(const Params& params, std::string_view key);

struct RunPolicy {
  int MaxAttempts = 0;
  core::Duration Timeout{};     // <= 0: no limit
  core::Duration Backoff{};     // pause after the first failed attempt
  core::Duration BackoffMax{};  // <= 0: unbounded

  RunPolicy normalize() const;
  bool operator==(const RunPolicy&) const = default;
};

// 3 attempts, 20 minutes each, 2 s pause doubling up to 30 s.
RunPolicy DefaultPolicy();

// Task is one handler. Handlers are built once and run concurrently from many
// threads, so Run is const and must not change the handler.
class Task {
 public:
  virtual ~Task() = default;
  virtual std::string Type() const = 0;
  // The result text (the handler's JSON document, or empty) or the error. An error
  // marked with core::Final (a refused parameter, a guard's refusal, a "not ready"
  // check) is not retried: the runner ends the run with it at once.
  [[nodiscard]] virtual core::Result<std::string> Run(const core::Context& ctx,
                                                      const Params& params,
                                                      const core::LogFunc& log) const = 0;
};

// Policied is implemented by handlers that declare their own run policy.
class Policied {
 public:
  virtual ~Policied() = default;
  virtual RunPolicy Policy() const = 0;
};

// UnknownTask is the sentinel in the chain of every ErrUnknownTask:
// err.Is(task::UnknownTask()) tells an unknown type from a failed task.
const core::Error& UnknownTask();
// ErrUnknownTask: "task: unknown type %q".
core::Error ErrUnknownTask(std::string_view type);

// ResultDeferred is the sentinel in the chain of every ErrResultDeferred: a task that
// hands its result over later itself (a self-update, whose outcome only the next
// process knows) returns it, and the worker sends no result for the run.
const core::Error& ResultDeferred();
core::Error ErrResultDeferred(std::string_view why);

// CurrentTaskID is the id of the task that the calling thread runs, as set by the
// innermost TaskIDScope on this thread; empty outside one. For handlers that record
// their task to finish it later (a self-update across the restart).
std::string CurrentTaskID();

// TaskIDScope sets CurrentTaskID for the calling thread while it lives. Not movable.
class TaskIDScope {
 public:
  explicit TaskIDScope(std::string id);
  TaskIDScope(const TaskIDScope&) = delete;
  TaskIDScope& operator=(const TaskIDScope&) = delete;
  ~TaskIDScope();

 private:
  std::string previous_;
};

// Runner maps type texts to handlers. Immutable after NewRunner; Run is safe from
// any number of threads.
class Runner {
 public:
  // A later handler of the same type replaces an earlier one.
  static Runner NewRunner(std::vector<std::shared_ptr<const Task>> handlers);

  // Runs the handler of `type` under its policy. `log` receives the handler's lines
  // and one retry line per failed attempt that another follows; it may block. A final
  // error (core::ErrorKind::kFinal) ends the run as the last attempt's error would,
  // "task %q failed after N attempts: ..." with the attempts made, without a retry line.
  [[nodiscard]] core::Result<std::string> Run(const core::Context& ctx, std::string_view type,
                                              const Params& params, const core::LogFunc& log) const;

  // The registered types, sorted.
  std::vector<std::string> Types() const;

 private:
  std::map<std::string, std::shared_ptr<const Task>, std::less<>> handlers_;
};

}  // namespace kelpo::task

// ChildProcess: the one way tests and benchmarks start a program of their own (the
// agent, kelpo-task, the development control plane, a tool): either run to its end with
// standard output and standard error collected apart, or in the background with its
// standard error parsed into log records as they arrive, so that the caller can wait
// for a record, signal the process and collect its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/testing/log_record.h"

namespace kelpo::testing {

// ProgramPath is the path of this project's executable NAME in the build tree
// (cmd/NAME/NAME), e.g. ProgramPath("kelpo-agent").
std::string ProgramPath(std::string_view name);

struct ChildOptions {
  // NAME=value entries added to the environment, which is otherwise this process's own
  // without any KELPO_AGENT_ variable (see SpawnArgs).
  std::vector<std::string> env = {};
  // Standard output is kept for Stdout() when capture_stdout is set, else written to
  // stdout_path (created or truncated) when that is given, else discarded.
  bool capture_stdout = false;
  std::string stdout_path = {};
};

// ChildProcess starts the program at construction, with standard input from /dev/null,
// standard error on a pipe that a thread of its own reads, and every signal at its
// default disposition and unblocked, as under a service manager (the caller's threads,
// gRPC's among them, may block or ignore some). The child is killed (SIGKILL) when it
// outlives this object, and also when the thread that started it ends, so that a test
// or benchmark that dies leaves nothing running: start it from a thread that outlives
// it, such as the main thread. Failures to start and timeouts are reported as GoogleTest
// failures.
//
// Methods are for the thread that made the object; WaitForLog, Records, Stderr and
// Stdout may be called from any thread. When the test has failed, the destructor
// prints what the program wrote to standard error.
class ChildProcess {
 public:
  using Duration = std::chrono::milliseconds;
  using RecordPredicate = std::function<bool(const LogRecord&)>;

  // What a program run to its end wrote, and how it ended.
  struct Output {
    int status = -1;  // the exit status; -1 when it ended by a signal or did not start
    std::string out;
    std::string err;
  };

  // Run runs `program` to its end and collects its output apart. Past `timeout` it
  // is killed, the test fails and the status is -1.
  static Output Run(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {},
                    Duration timeout = std::chrono::minutes(2));

  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool Started() const { return pid_ > 0; }
  // The process ID, for reading /proc; -1 when it did not start.
  pid_t Pid() const { return pid_; }

  // Waits until a record that satisfies pred has been logged (looking at every record
  // from the start) or timeout passes; gives that record, or nothing.
  std::optional<LogRecord> WaitForLog(const RecordPredicate& pred, Duration timeout) const;
  // The same, for the first record with this level and message.
  std::optional<LogRecord> WaitForLog(std::string_view level, std::string_view msg,
                                      Duration timeout) const;
  // Every complete record logged so far.
  std::vector<LogRecord> Records() const;
  // Everything written to standard error so far.
  std::string Stderr() const;
  // Everything written to standard output so far, when it is captured.
  std::string Stdout() const;

  void Signal(int sig) const;
  // Stops reading standard error and closes the test's end of it, as a log reader
  // that goes away would; the program's later writes there fail.
  void CloseStderr();
  // Waits for the process to end and gives its exit status, or -1 when it ended by a
  // signal. Past the timeout it is killed, the test fails and -1 is given.
  int WaitExit(Duration timeout);
  // Running is false once the process has ended (it is reaped then, and WaitExit
  // gives its status at once) or when it did not start.
  bool Running();
  // Kill ends the process with SIGKILL, unless it has ended already, and reaps it.
  void Kill();

 private:
  void start(const std::string& program, const std::vector<std::string>& args,
             const ChildOptions& options);
  void capture(int out_fd, int err_fd);
  void reapAndStop(bool blocking);

  std::string name_;
  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the process has ended; -1 where unsupported
  int exit_status_ = -1;
  bool reaped_ = false;
  bool quiet_ = false;  // Run hands the standard error to its caller instead
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::string err_;
  size_t parsed_upto_ = 0;
  std::vector<LogRecord> records_;
  bool stop_reading_ = false;
  bool close_err_ = false;
  bool err_closed_ = false;
  bool eof_ = false;
};

}  // namespace kelpo::testing

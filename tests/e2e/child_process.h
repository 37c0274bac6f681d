// ChildProcess runs a real executable of this project (the agent, the development
// control plane) as a child of the test, with its standard error captured and parsed
// into log records as they arrive, so that a test can wait for a record, signal the
// process and collect its exit status.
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
#include <utility>
#include <vector>

namespace kelpo::e2e {

// LogRecord is one key=value line of a log, its values unquoted.
struct LogRecord {
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string raw;

  // The value of the first attribute named key, or nothing.
  std::optional<std::string> Get(std::string_view key) const;
  // Shorthands for the level and the message ("" when absent).
  std::string Level() const { return Get("level").value_or(""); }
  std::string Msg() const { return Get("msg").value_or(""); }
};

// ParseLogLine reads `key=value key="quoted \"value\""` text; nothing when the line
// is not of that form (a line not written through the logger).
std::optional<LogRecord> ParseLogLine(std::string_view line);

// ChildProcess starts the program at construction and kills it (SIGKILL) at
// destruction if it is still running. The environment is the test's own without any
// KELPO_AGENT_ variable, plus `env` (NAME=value). Standard input is /dev/null, and so
// is standard output unless `stdout_path` names a file to write it to. Methods are
// for the test's main thread; the capture runs on a thread of its own.
class ChildProcess {
 public:
  using Duration = std::chrono::milliseconds;
  using RecordPredicate = std::function<bool(const LogRecord&)>;

  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const std::string& stdout_path = "");
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The executables under test.
  static std::string AgentPath();
  static std::string DevcpPath();

  bool Started() const { return pid_ > 0; }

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

  void Signal(int sig) const;
  // Stops reading standard error and closes the test's end of it, as a log reader
  // that goes away would; the program's later writes there fail.
  void CloseStderr();
  // Waits for the process to end and gives its exit status, or -1 when it ended by a
  // signal. Past the timeout it is killed, the test fails and -1 is given.
  int WaitExit(Duration timeout);

 private:
  void capture(int fd);
  void reapAndStop(bool blocking);

  std::string name_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  bool reaped_ = false;
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string err_;
  size_t parsed_upto_ = 0;
  std::vector<LogRecord> records_;
  bool stop_reading_ = false;
  bool close_now_ = false;
  bool eof_ = false;
};

}  // namespace kelpo::e2e

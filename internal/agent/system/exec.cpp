// Exec: the command runner over child processes, its error texts and the search
// path lookup.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/agent/system/line_writer.h"
#include "internal/agent/system/process.h"
#include "internal/core/log_batch.h"
#include "internal/core/text.h"

// POSIX leaves declaring this to the program. mergeEnv walks it up to its null entry.
extern char** environ;

namespace kelpo::system {
namespace {

// The conventional lower-case signal names, as shell and kernel tooling print them.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      // Signals without a case above, such as the real-time ones, show their number: 40 becomes
      // "signal: signal 40" once SignalError has added its prefix.
      return "signal " + std::to_string(sig);
  }
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// For an entry without "=", find gives npos and substr keeps the whole entry, so the text counts
// as its own name.
std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The agent's environment followed by `add`; of entries with the same name only the
// last stays, at its own position.
std::vector<std::string> mergeEnv(const std::vector<std::string>& add) {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  all.insert(all.end(), add.begin(), add.end());
  // The views point into the strings of `all`, so `all` must not change while `seen` is in use.
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  // Walking backwards makes the first entry met for a name the last one given. A=1, B=2, A=3 puts
  // A=3 and B=2 into `out`, and the reversed return gives B=2, A=3.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(envName(*it)).second) out.push_back(*it);
  }
  return {std::make_move_iterator(out.rbegin()), std::make_move_iterator(out.rend())};
}

// lastLine remembers the last non-blank output line, trimmed, for the error text.
// Lines that lie in the current read chunk are only noted, and the last of them is
// copied when the chunk is done: one copy per chunk rather than one per line.
class lastLine {
 public:
  void BeginChunk(std::string_view chunk) { chunk_ = chunk; }
  void Note(std::string_view line) {
    // Most lines have nothing to trim; spare them the call.
    std::string_view trimmed = line;
    if (line.empty() || core::IsSpace(line.front()) || core::IsSpace(line.back())) {
      trimmed = core::TrimSpace(line);
    }
    // A blank line leaves the earlier text in place, so "text" followed by an empty line still
    // reports "text".
    if (trimmed.empty()) return;
    // A line inside the current chunk can stay a view, because its bytes live until EndChunk. Any
    // other line must be copied at once.
    if (trimmed.data() >= chunk_.data() && trimmed.data() < chunk_.data() + chunk_.size()) {
      pending_ = trimmed;
    } else {
      text_.assign(trimmed);  // a line assembled in the writer's buffer; gone after the call
      // An older pending view would otherwise be copied over this newer line by EndChunk.
      pending_ = {};
    }
  }
  void EndChunk() {
    // With nothing pending, the text kept from an earlier chunk or from the writer's buffer
    // stands.
    if (!pending_.empty()) text_.assign(pending_);
    pending_ = {};
    // An empty range matches no line, so a line noted outside a chunk takes the copying branch of
    // Note.
    chunk_ = {};
  }
  const std::string& Text() const { return text_; }

 private:
  std::string_view chunk_;
  std::string_view pending_;
  std::string text_;
};

}  // namespace

core::Error ExitStatusError(int status) {
  return core::Error("exit status " + std::to_string(status), core::ErrorKind::kExitStatus, status);
}

core::Error SignalError(int signal, bool core_dumped) {
  std::string msg = "signal: " + signalName(signal);
  if (core_dumped) msg += " (core dumped)";
  return core::Error(std::move(msg), core::ErrorKind::kSignaled, signal);
}

core::Error ExecNotFoundError(std::string_view name) {
  return core::Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name),
                     core::ErrorKind::kExecNotFound, 0, std::string(name));
}

core::Error ExecFailedError(std::string_view path, int err) {
  return core::Error(fmt::format("fork/exec {}: {}", path, core::ErrnoText(err)),
                     core::ErrorKind::kExecFailed, err);
}

core::Error RunError(std::string_view program, const core::Error& cause,
                     std::string_view last_line) {
  // Wrap puts the program in front of the cause's own text, while Wrapf below is given the
  // complete message, cause included.
  if (last_line.empty()) return core::Wrap(cause, "{}", program);
  return core::Wrapf(cause, "{}: {}: {}", program, cause, last_line);
}

core::Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (name.empty() || hasNul(name) || path == nullptr) return core::Fail(ExecNotFoundError(name));
  std::string_view dirs(path);
  while (true) {
    size_t colon = dirs.find(':');
    // For the last entry `colon` is npos, which makes substr take all that is left.
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry conventionally means the working directory, so it is skipped along with the
    // relative ones. A PATH of "bin::." therefore finds nothing.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st;
      // Directories usually carry execute bits too, hence the type test. AT_EACCESS asks for the
      // effective user, whose rights count when a program is started; a candidate that fails any
      // test only moves the search on to the next entry.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0 &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return core::Fail(ExecNotFoundError(name));
}

core::Status Commander::RunWithEnv(const core::Context& ctx, const core::LogFunc& log,
                                   const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env) const {
  // A runner that relies on this default must implement Run without calling RunWithEnv, or the two
  // would call each other for ever.
  if (env.empty()) return Run(ctx, log, program, args);
  return core::Fail(
      RunError(program, core::Error("this command runner cannot add environment entries"), {}));
}

core::Status Exec::Run(const core::Context& ctx, const core::LogFunc& log,
                       const std::string& program, const std::vector<std::string>& args) const {
  // This reaches Exec's own override, so Exec::Env still applies although the run adds no entries.
  return RunWithEnv(ctx, log, program, args, {});
}

core::Status Exec::RunWithEnv(const core::Context& ctx, const core::LogFunc& log,
                              const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env) const {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return core::Fail(RunError(program, found.error(), {}));
    path = std::move(*found);
  }
  // A NUL would silently cut an argument short; refuse the run as execve would.
  bool nul = hasNul(path);
  for (const auto& a : args) nul = nul || hasNul(a);
  for (const auto& e : Env) nul = nul || hasNul(e);
  for (const auto& e : env) nul = nul || hasNul(e);
  if (nul) return core::Fail(RunError(program, ExecFailedError(path, EINVAL), {}));
  if (auto err = ctx.Err()) return core::Fail(RunError(program, *err, {}));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> added = Env;
  added.insert(added.end(), env.begin(), env.end());
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (!added.empty()) {
    env_store = mergeEnv(added);
    envp.reserve(env_store.size() + 1);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  lastLine last;
  lineWriter lines([&](std::string_view line) {
    last.Note(line);
    log(line);
  });
  std::optional<core::Error> cause =
      RunProcess(ctx, path, argv.data(), added.empty() ? nullptr : envp.data(), Stderr::kMerged,
                 [&](std::string_view chunk) {
                   // The lines of one read go on together: a log that takes part in
                   // batches (a task's) is entered once per read, not once per line.
                   core::LogBatch batch;
                   last.BeginChunk(chunk);
                   lines.Write(chunk);
                   last.EndChunk();
                 });
  lines.Flush();  // the chunk is gone: a line delivered here is copied by Note
  if (!cause) return {};
  return core::Fail(RunError(program, *cause, last.Text()));
}

std::shared_ptr<const Commander> OrExec(const std::shared_ptr<const Commander>& cmd,
                                        std::vector<std::string> env) {
  // A given commander is returned unchanged, and `env` has no effect on it.
  if (cmd) return cmd;
  return std::make_shared<Exec>(std::move(env));
}

}  // namespace kelpo::system

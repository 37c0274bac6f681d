/*
 * Runs a program as a child of the test and turns its standard error into searchable log records.
 * The constructor spawns the child with standard error on a pipe, and a reader thread collects the
 * text, splits it at newlines and keeps the lines that parse as records. Waiting tests are woken
 * through cv_ as output arrives. mu_ guards the text, the records and the reader's flags; pid_,
 * reaped_ and exit_status_ are used without it, so signalling, waiting and destruction belong on
 * one thread. Reaping comes before the reader is told to stop, so that output still in the pipe is
 * not lost.
 */
#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "internal/testing/spawn_args.h"

namespace kelpo::e2e {
namespace {

// The top bits go into the lead byte and each later byte carries six more: 0xE9 gives 0xC0|3 and
// 0x80|0x29, the bytes C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each digit shifts the value left by four bits, so "1f" becomes 1, then 16|15 = 31. Eight digits
// are the most that fit; unquote passes 2, 4 or 8.
std::optional<uint32_t> hexValue(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Reads a double-quoted value starting at line[i] == '"', escapes as the
// logger writes them; i ends after the closing quote.
std::optional<std::string> unquote(std::string_view line, size_t& i) {
  std::string out;
  ++i;
  while (i < line.size()) {
    char c = line[i++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash that ends the line has nothing to escape.
    if (i >= line.size()) return std::nullopt;
    char e = line[i++];
    size_t width = 0;
    // The one-letter escapes continue the outer loop; only x, u and U leave the switch, with the
    // number of hex digits to read.
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        width = 2;
        break;
      case 'u':
        width = 4;
        break;
      case 'U':
        width = 8;
        break;
      default:
        return std::nullopt;
    }
    if (i + width > line.size()) return std::nullopt;
    auto v = hexValue(line.substr(i, width));
    if (!v) return std::nullopt;
    i += width;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      appendUTF8(out, *v);
    }
  }
  // The line ended before the closing quote.
  return std::nullopt;
}

}  // namespace

// With a repeated key, the first value in line order is returned.
std::optional<std::string> LogRecord::Get(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Splits a line of key=value pairs, keeping their order: time=1 msg="a b" gives (time, 1) and
// (msg, a b). One malformed pair rejects the whole line.
std::optional<LogRecord> ParseLogLine(std::string_view line) {
  LogRecord rec;
  rec.raw = std::string(line);
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(line.substr(i, eq - i));
    // A bare word before a pair ends up in the key, as in "hello a=1", where the key would be
    // "hello a".
    if (key.empty() || key.find(' ') != std::string::npos) return std::nullopt;
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      auto v = unquote(line, i);
      if (!v) return std::nullopt;
      value = std::move(*v);
    } else {
      // A bare value runs to the next space, so it may be empty or hold further equals signs:
      // a=b=c gives a the value b=c.
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      value = std::string(line.substr(i, end - i));
      i = end;
    }
    rec.attrs.emplace_back(std::move(key), std::move(value));
  }
  // Other output may also look like pairs; a record is known by its first key. The empty check
  // must come first, since front() needs an element.
  if (rec.attrs.empty() || rec.attrs.front().first != "time") return std::nullopt;
  return rec;
}

std::string ChildProcess::AgentPath() {
  return std::string(KELPO_BINARY_DIR) + "/cmd/kelpo-agent/kelpo-agent";
}

std::string ChildProcess::DevcpPath() {
  return std::string(KELPO_BINARY_DIR) + "/cmd/kelpo-devcp/kelpo-devcp";
}

// A failed pipe or spawn is reported as a test failure and leaves no reader running. For a program
// without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole string is the name.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& stdout_path)
    : name_(program.substr(program.rfind('/') + 1)) {
  testing::SpawnArgs spawn_args(program, args, env);

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // The copy on descriptor 2 stays open across exec, while both original pipe ends are
  // close-on-exec and vanish from the child.
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The test's threads (gRPC's among them) may block or ignore signals; the child
  // must start with the defaults, as it would under a service manager.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only when these flags name them.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc =
      posix_spawn(&pid_, program.c_str(), &actions, &attr, spawn_args.Argv(), spawn_args.Envp());
  // The parent's write end is closed along with this cleanup; while it stayed open, the reader
  // would not see end of file.
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    // Signal, WaitExit and the destructor test for a positive pid_; kill with -1 would address
    // every process the test may signal.
    pid_ = -1;
    ADD_FAILURE() << "spawn " << program << ": " << std::strerror(rc);
    ::close(err_pipe[0]);
    return;
  }
  // The thread takes over the read end and closes it when it finishes.
  reader_ = std::thread([this, fd = err_pipe[0]] { capture(fd); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reapAndStop(/*blocking=*/true);
  }
  // Still joinable only if reaping did not get as far as the join; destroying a joinable thread
  // would end the test program.
  if (reader_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_reading_ = true;
    }
    reader_.join();
  }
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- " << name_ << " standard error ----\n" << Stderr() << "---- end ----\n";
  }
}

// Reads until end of file, or until the process has been reaped and nothing more is
// waiting: a program it started may keep the pipe open after it is gone.
void ChildProcess::capture(int fd) {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (close_now_) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The timeout lets the loop look at its flags about every 100 ms while the child is silent.
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      std::lock_guard lock(mu_);
      // Looked at only when poll found nothing waiting, so pending output is read before stopping.
      if (stop_reading_) break;
      continue;
    }
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(mu_);
    err_.append(buf, static_cast<size_t>(got));
    // parsed_upto_ marks the start of the first unfinished line. If "time=1 ms" arrives before
    // "g=x\n", nothing is parsed until the second piece completes the line.
    for (size_t nl; (nl = err_.find('\n', parsed_upto_)) != std::string::npos;) {
      std::string_view line(err_.data() + parsed_upto_, nl - parsed_upto_);
      if (auto rec = ParseLogLine(line)) records_.push_back(std::move(*rec));
      parsed_upto_ = nl + 1;
    }
    cv_.notify_all();
  }
  ::close(fd);
  // Set however the loop ended, so that waiters give up at once instead of sitting out their
  // timeout.
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

// The search starts at the oldest record, so a message logged before the call counts too. seen
// survives wake-ups, so no record is tested twice. pred runs with mu_ held, which keeps the reader
// from adding output meanwhile.
std::optional<LogRecord> ChildProcess::WaitForLog(const RecordPredicate& pred,
                                                  Duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<LogRecord> found;
  size_t seen = 0;
  cv_.wait_for(lock, timeout, [&] {
    for (; seen < records_.size(); ++seen) {
      if (pred(records_[seen])) {
        found = records_[seen];
        return true;
      }
    }
    // Tested after the scan, so a record that arrived just before the end is still found.
    return eof_;
  });
  return found;
}

std::optional<LogRecord> ChildProcess::WaitForLog(std::string_view level, std::string_view msg,
                                                  Duration timeout) const {
  return WaitForLog([&](const LogRecord& r) { return r.Level() == level && r.Msg() == msg; },
                    timeout);
}

std::vector<LogRecord> ChildProcess::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Once the reader has closed its end, the child's further writes to the pipe fail with EPIPE or
// raise SIGPIPE. Text and records gathered so far remain.
void ChildProcess::CloseStderr() {
  {
    std::lock_guard lock(mu_);
    close_now_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::Signal(int sig) const {
  // After reaping, the system may give the pid to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Polls every 20 ms; a zero timeout still checks once, and later calls after a reap return the
// stored status. -1 can mean no process, a timeout or death by a signal.
int ChildProcess::WaitExit(Duration timeout) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      reapAndStop(/*blocking=*/false);
      if (reaped_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << name_ << " did not exit within " << timeout.count() << " ms";
        ::kill(pid_, SIGKILL);
        reapAndStop(/*blocking=*/true);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return exit_status_;
}

void ChildProcess::reapAndStop(bool blocking) {
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, blocking ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Zero means the child is still running and a negative value an error; neither changes any
  // state.
  if (r != pid_) return;
  reaped_ = true;
  exit_status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  {
    // The lock is released before the join, because the reader needs mu_ to finish.
    std::lock_guard lock(mu_);
    stop_reading_ = true;
  }
  // Everything the process wrote is in the pipe by now; the reader drains it first.
  if (reader_.joinable()) reader_.join();
}

}  // namespace kelpo::e2e

// Errors as values: the message texts that operators and the control plane read,
// with an optional wrapped cause and a kind that callers can test through any wraps.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelpo::core {

enum class ErrorKind {
  kGeneric,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kExitStatus,        // a child exited non-zero; Code() is the status
  kSignaled,          // a child ended by a signal; Code() is the signal number
  kExecNotFound,      // a program not found in the search path
  kExecFailed,        // another start failure; Code() is errno
  kOs,                // a failed system call; Code() is errno
  kUnknownTask,       // Detail() is the task type
  kHelp,              // -h / -help on a flag set
};

// Error is an immutable value: a message, an optional kind with a code and detail,
// and an optional cause. Copies share the cause chain. Thread-safe to read.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int code = 0,
                 std::string detail = {});

  // Wrap keeps `cause` in the chain; `message` already contains the cause's text
  // where the format had %w.
  static Error Wrap(std::string message, const Error& cause);

  const std::string& Message() const { return rep_->message; }
  ErrorKind Kind() const { return rep_->kind; }
  int Code() const { return rep_->code; }
  const std::string& Detail() const { return rep_->detail; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }

  // True when this error or any cause in its chain has the kind.
  bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }
  // The first error in the chain with the kind, or nullptr.
  const Error* Find(ErrorKind kind) const;
  // True when the chain holds an operating-system error with this errno.
  bool IsErrno(int err) const;

 private:
  struct Rep {
    std::string message;
    ErrorKind kind = ErrorKind::kGeneric;
    int code = 0;
    std::string detail;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf formats a new error with no cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf formats a message (which normally includes `cause` through its own {}) and
// keeps `cause` in the chain, as %w does.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// The canonical texts for errors the system inherits from its runtime.
Error Canceled();          // "context canceled"
Error DeadlineExceeded();  // "context deadline exceeded"
// "OP PATH: message" with the system's message starting in lower case; an empty
// path gives "OP: message".
Error OsError(std::string_view op, std::string_view path, int err);
// The system's message for errno with its first letter in lower case.
std::string ErrnoText(int err);

}  // namespace kelpo::core

template <>
struct fmt::formatter<kelpo::core::Error> : fmt::formatter<std::string_view> {
  auto format(const kelpo::core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

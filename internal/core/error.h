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
  kFinal,             // retrying cannot help: a refused parameter, a guard's verdict
};

// Error is an immutable value: a message, an optional kind with a code and detail,
// and an optional cause. Copies share the cause chain. Thread-safe to read.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int code = 0,
                 std::string detail = {});

  // Wrap keeps `cause` in the chain; `message` already contains the cause's text
  // where the format had %w.
  static Error Wrap(std::string message, const Error& cause, ErrorKind kind = ErrorKind::kGeneric);

  const std::string& Message() const { return rep_->message; }
  ErrorKind Kind() const { return rep_->kind; }
  int Code() const { return rep_->code; }
  const std::string& Detail() const { return rep_->detail; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }

  // True when this error or any cause in its chain has the kind.
  bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }
  // True when this error or any cause in its chain is `sentinel` itself (a copy of
  // it, not an error with the same text): packages own their sentinels, as the task
  // registry owns "unknown task", and callers compare against them.
  bool Is(const Error& sentinel) const;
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

// Wrap formats a prefix and appends ": " and the cause's text, keeping the cause in
// the chain: the common "step: %w" in one call, without naming the cause twice.
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.Message(), cause);
}

// Final marks an error that no retry can change (a refused parameter, a guard's
// refusal, a "not ready" check): the same message, with the error as its cause and
// kind kFinal, which stays visible through later wraps (err.Is(ErrorKind::kFinal)).
// Whoever retries failed work stops at such an error.
Error Final(const Error& err);

// Finalf is Final of Errorf.
template <typename... Args>
Error Finalf(fmt::format_string<Args...> f, Args&&... args) {
  return Final(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The canonical texts for errors the system inherits from its runtime.
Error Canceled();          // "context canceled"
Error DeadlineExceeded();  // "context deadline exceeded"
// "OP PATH: message" with the system's message starting in lower case; an empty
// path gives "OP: message".
Error OsError(std::string_view op, std::string_view path, int err);
// The system's message for errno with its first letter in lower case.
std::string ErrnoText(int err);

// Check reports a broken invariant of our own code (not bad input, which is an
// error value): it prints where and what to standard error and aborts, in every
// build. Use KELPO_CHECK.
[[noreturn]] void CheckFailed(const char* file, int line, const char* condition,
                              std::string_view what);

}  // namespace kelpo::core

// KELPO_CHECK(condition, what): aborts with `what` when condition is false.
#define KELPO_CHECK(condition, what)                                                      \
  do {                                                                                    \
    if (!(condition)) ::kelpo::core::CheckFailed(__FILE__, __LINE__, #condition, (what)); \
  } while (false)

// KELPO_RETURN_IF_ERROR(expr): returns the error of a Status or Result expression
// from the enclosing function, which returns a Status or Result.
#define KELPO_RETURN_IF_ERROR(expr)                                 \
  do {                                                              \
    if (auto kelpo_status_ = (expr); !kelpo_status_) {              \
      return ::kelpo::core::Fail(std::move(kelpo_status_).error()); \
    }                                                               \
  } while (false)

template <>
struct fmt::formatter<kelpo::core::Error> : fmt::formatter<std::string_view> {
  auto format(const kelpo::core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

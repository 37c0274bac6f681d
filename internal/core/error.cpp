/*
 * Builds error values and searches their cause chains. Copies of an Error share one immutable Rep,
 * so identity is a pointer comparison. Wrapping makes a new Rep that links to the cause, and the
 * searches follow those links from the outermost error inwards.
 */
#include "internal/core/error.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelpo::core {

Error::Error(std::string message, ErrorKind kind, int code, std::string detail)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), kind, code, std::move(detail), nullptr})) {
}

Error Error::Wrap(std::string message, const Error& cause, ErrorKind kind) {
  Error e(std::move(message), kind);
  // rep_ points to a const Rep, so the cause is set on a mutable copy.
  auto rep = std::make_shared<Rep>(*e.rep_);
  rep->cause = std::make_shared<const Error>(cause);
  e.rep_ = std::move(rep);
  return e;
}

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return e;
  }
  return nullptr;
}

bool Error::Is(const Error& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_ == sentinel.rep_) return true;
  }
  return false;
}

bool Error::IsErrno(int err) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Other kinds use Code() differently: exit status 2 must not match ENOENT, also 2 on Linux.
    if ((e->Kind() == ErrorKind::kOs || e->Kind() == ErrorKind::kExecFailed) && e->Code() == err) {
      return true;
    }
  }
  return false;
}

void CheckFailed(const char* file, int line, const char* condition, std::string_view what) {
  std::fprintf(stderr, "kelpo: invariant broken at %s:%d: %s: %.*s\n", file, line, condition,
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

Error Final(const Error& err) {
  // Only the outermost kind counts; a final error under a generic wrap is wrapped again.
  if (err.Kind() == ErrorKind::kFinal) return err;
  return Error::Wrap(err.Message(), err, ErrorKind::kFinal);
}

// Each call makes a new Rep, so test for this by kind, not against another Canceled().
Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

Error DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r may leave buf unused, so only its return value counts.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(err);
  return Error(std::move(msg), ErrorKind::kOs, err);
}

}  // namespace kelpo::core

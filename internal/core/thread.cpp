#include "internal/core/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

namespace kelpo::core {
namespace {

Error threadError(int err) { return Error(ErrnoText(err), ErrorKind::kOs, err); }

// noexcept: an escaping exception reaches std::terminate here rather than unwinding
// into the C library's thread start.
void* threadMain(void* arg) noexcept {
  std::unique_ptr<std::move_only_function<void()>> fn(
      static_cast<std::move_only_function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

std::size_t roundedStackSize(std::size_t requested) {
  long page = ::sysconf(_SC_PAGESIZE);
  long min = ::sysconf(_SC_THREAD_STACK_MIN);
  const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const std::size_t floor = min > 0 ? static_cast<std::size_t>(min) : 16384;
  std::size_t size = std::max(requested, floor);
  // A size within a page of the largest value stays as it is: the system refuses it.
  if (size <= SIZE_MAX - p) size = (size + p - 1) / p * p;
  return size;
}

}  // namespace

Status StartDetached(std::size_t stack_size, std::move_only_function<void()> fn) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return Fail(threadError(err));
  int err = ::pthread_attr_setstacksize(&attr, roundedStackSize(stack_size));
  if (err == 0) err = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(fn));
  pthread_t thread;
  if (err == 0) err = ::pthread_create(&thread, &attr, threadMain, owned.get());
  ::pthread_attr_destroy(&attr);
  if (err != 0) return Fail(threadError(err));
  // The thread owns it now.
  owned.release();
  return {};
}

void SetThreadName(std::string_view name) {
  constexpr std::size_t kMaxName = 15;
  const std::string cut(name.substr(0, kMaxName));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::size_t CurrentStackSize() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

}  // namespace kelpo::core

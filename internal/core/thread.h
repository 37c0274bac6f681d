// Threads started in numbers (one per task or request, without a limit) with a stack
// of a chosen size instead of the process default (8 MiB on Debian), so that
// thousands of them fit in the address space of a 32-bit board.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "internal/core/error.h"

namespace kelpo::core {

// kStackScale multiplies a stack size chosen for an optimised build. Without
// optimisation every temporary gets a slot of its own; AddressSanitizer adds redzones
// around locals and needs room of its own to unwind and print a report.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStackScale = 4;
#elif !defined(__OPTIMIZE__)
inline constexpr std::size_t kStackScale = 2;
#else
inline constexpr std::size_t kStackScale = 1;
#endif

// StartDetached runs fn on a new detached thread whose stack is stack_size bytes,
// rounded up to whole pages and to at least the system's minimum; the thread's
// static TLS is taken from it, a guard page is added below it. When the system
// refuses the thread (a limit on threads or processes, no address space for the
// stack) fn is not run and the error is the system's text, e.g. "resource
// temporarily unavailable", with kind kOs and errno as its code. An exception that
// leaves fn ends the process, as it would on a std::thread.
[[nodiscard]] Status StartDetached(std::size_t stack_size, std::move_only_function<void()> fn);

// SetThreadName names the calling thread, as ps -L and /proc/PID/task/TID/comm show
// it; names longer than the system's 15 bytes are cut.
void SetThreadName(std::string_view name);

// CurrentStackSize is the stack size of the calling thread as the C library reports
// it, or 0 when it cannot tell.
std::size_t CurrentStackSize();

}  // namespace kelpo::core

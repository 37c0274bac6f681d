// The bridge from GCC's coverage callbacks to AFL++'s map, for the fuzz build only.
//
// AFL++'s GCC plugin refuses to load when the compiler's build differs from the one
// it was built against (Debian's security rebuilds of GCC 12 do), and its plain GCC
// mode forks a process per input. Instead every source is compiled with
// -fsanitize-coverage=trace-pc, and this callback records the edge between the
// previous and the current block as AFL++'s classic instrumentation does; AFL++'s
// runtime (afl-compiler-rt.o) provides the shared map and the fork server, and its
// driver (libAFLDriver.a) the persistent loop around LLVMFuzzerTestOneInput.
#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;

namespace {

// The map size of AFL++'s runtime when no instrumentation tells it another.
constexpr uintptr_t kMapMask = (1u << 16) - 1;

thread_local uintptr_t prev_location = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  auto current = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  current = ((current >> 4) ^ (current << 8)) & kMapMask;
  __afl_area_ptr[current ^ prev_location]++;
  prev_location = current >> 1;
}

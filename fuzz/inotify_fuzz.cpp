// Buffers of inotify event records as the state runner's file watch reads them.
#include <sys/inotify.h>

#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/agent/state/sources.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  auto names = state::inotifyEventNames(buffer);
  // Each name comes from a record of its own, header included.
  if (names.size() > size / sizeof(inotify_event)) fuzz::Fail("more names than records");
  for (const auto& name : names) {
    if (name.find('\0') != std::string::npos) fuzz::Fail("a name holds a NUL");
    if (name.size() > size) fuzz::Fail("a name longer than the buffer");
  }
  return 0;
}

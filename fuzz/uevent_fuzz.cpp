// Kernel uevent datagrams as the state runner's netlink source receives them.
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/agent/state/sources.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  if (state::isBlockDeviceEvent(message) &&
      message.find("SUBSYSTEM=block") == std::string_view::npos) {
    fuzz::Fail("a block device event without SUBSYSTEM=block");
  }
  return 0;
}

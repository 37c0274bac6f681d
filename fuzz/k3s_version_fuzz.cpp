// The output of `k3s --version`, as the upgrade reads the installed version.
#include "fuzz/fuzz_util.h"
#include "internal/agent/k3s/upgrade.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)k3s::internal::parseK3sVersion(fuzz::ToolLines(fuzz::Text(data, size)));
  return 0;
}

// The output of `k3s etcd-snapshot save`, as the snapshot task reads the name saved.
#include "fuzz/fuzz_util.h"
#include "internal/agent/k3s/upgrade.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)k3s::internal::parseSnapshotName(fuzz::ToolLines(fuzz::Text(data, size)));
  return 0;
}

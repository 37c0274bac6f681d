// The "layout" parameter of storage-migrate-os: decoded, and for a three-entry
// layout (the only one the task accepts) turned into parted's arguments.
#include "fuzz/fuzz_util.h"
#include "internal/agent/storage/migrate.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto layout = storage::internal::parseLayout(fuzz::Text(data, size));
  if (!layout || layout->Partitions.size() != 3) return 0;
  (void)storage::internal::partedMkpartArgs("/dev/sda", *layout);
  return 0;
}

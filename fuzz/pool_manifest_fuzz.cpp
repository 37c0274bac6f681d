// The pool manifest that the control plane sends and that is read back from a pool's
// disk.
#include "fuzz/fuzz_util.h"
#include "pkg/poolmanifest/manifest.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)poolmanifest::Parse(fuzz::Text(data, size));
  return 0;
}

/*
 * Rounds down by masking: 1610612736 (1.5 GiB) gives 1073741824.
 */
#include "pkg/nodestate/bucket.h"

namespace kelpo::nodestate {

int64_t bucketSize(int64_t bytes) {
  if (bytes <= 0) return 0;
  return bytes & ~(kGiB - 1);
}

}  // namespace kelpo::nodestate

// The size bucket of the digest views: sizes compared by whole gibibytes, so that a
// few bytes more or less reported by a tool do not count as a change.
#pragma once

#include <cstdint>

namespace kelpo::nodestate {

inline constexpr int64_t kGiB = int64_t{1} << 30;

// bucketSize rounds a size down to a whole multiple of 1 GiB (its low 30 bits
// cleared); 0 bytes or less gives 0.
int64_t bucketSize(int64_t bytes);

}  // namespace kelpo::nodestate

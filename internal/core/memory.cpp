#include "internal/core/memory.h"

#include <malloc.h>

#include <atomic>

namespace kelpo::core {
namespace {

// Blocks of 64 KiB and more are mapped on their own and unmapped when freed. That
// covers a task's large parameters and, above all, gRPC's read buffers: it reads into
// 64 KiB slices and keeps as many allocated ahead as its last burst of reading needed
// (tens of MiB after a burst of large tasks), for the life of the connection. Mapped
// on their own, the slices not written yet cost one page each; carved from a heap
// whose pages a burst made resident, they would keep all of them. Setting the value
// also stops glibc from raising it (and the trim threshold) after each large free.
constexpr int kMmapThreshold = 64 * 1024;
// Free memory at the top of a heap beyond this goes back at once (glibc's default,
// now fixed).
constexpr int kTrimThreshold = 128 * 1024;
// The main arena and one more. Task workers are many but mostly wait, so contention
// is low, while every arena keeps free memory of its own and, on a 64-bit system,
// reserves 64 MiB of address space (eight arenas per core by default).
constexpr int kArenaMax = 2;

std::atomic<long> running{0};

}  // namespace

void TuneMalloc() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_ARENA_MAX, kArenaMax);
}

WorkToken& WorkToken::operator=(WorkToken&& other) noexcept {
  if (this != &other) {
    Release();
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

void WorkToken::Release() {
  if (!active_) return;
  active_ = false;
  // Small blocks freed between blocks still in use stay resident in the heaps until
  // a trim, whatever the thresholds. A trim after a burst takes a few milliseconds.
  if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) ::malloc_trim(0);
}

WorkToken BeginWork() {
  running.fetch_add(1, std::memory_order_acq_rel);
  WorkToken t;
  t.active_ = true;
  return t;
}

}  // namespace kelpo::core

// The process's allocator policy: how the C library's malloc gives memory back to the
// system after a burst of large tasks, instead of keeping the peak for good.
#pragma once

namespace kelpo::core {

// TuneMalloc fixes glibc's thresholds for the life of the process. Call it once, first
// thing in main, before any other thread starts. Left alone, glibc raises the mmap
// threshold to the size of every large block freed (up to 32 MiB), so later large
// blocks come from the heaps and stay there when freed; it raises the trim threshold
// alongside; and it gives threads up to eight arenas per core, each keeping its own
// free memory and reserving 64 MiB of address space on a 64-bit system.
void TuneMalloc();

// WorkToken marks one unit of work that may allocate much (a task, a state request)
// while it runs. When the last token of the process is released, the free memory of
// every arena is handed back to the system (malloc_trim): a burst that ended leaves
// behind what is still in use, not its peak. Move-only; safe from any thread.
class [[nodiscard]] WorkToken {
 public:
  WorkToken() = default;
  WorkToken(WorkToken&& other) noexcept : active_(other.active_) { other.active_ = false; }
  WorkToken& operator=(WorkToken&& other) noexcept;
  WorkToken(const WorkToken&) = delete;
  WorkToken& operator=(const WorkToken&) = delete;
  ~WorkToken() { Release(); }

  // Ends the work now rather than at destruction; later calls do nothing.
  void Release();

 private:
  friend WorkToken BeginWork();
  bool active_ = false;
};

// BeginWork counts one more unit of work running until its token is released.
WorkToken BeginWork();

}  // namespace kelpo::core

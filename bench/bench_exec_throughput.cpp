// Throughput of Exec's output path: a child writes 200 MB of 80-byte lines, read
// through Exec into a callback that counts lines and bytes, against the same child
// read by a plain read loop that counts the same (line ends found with memchr). The
// binary is its own child (--produce).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "internal/agent/system/commander.h"

// Times two ways of draining the same child: BM_Exec through Exec's line callback, BM_PlainRead
// through a hand-made pipe and read loop. main first looks for --produce, since the benchmarks
// start this same executable with that flag and the child must write its lines and leave.
// Otherwise main stores the executable's path in self before any benchmark runs, as both spawn
// from it. Each iteration checks its line and byte counts against the constants that produce()
// writes by.
extern char** environ;

namespace {

constexpr size_t kLineSize = 80;
constexpr size_t kLines = 2'500'000;    // 200 MB
// 819 * 80 = 65,520 bytes, so a block holds whole lines only and stays below 65,536.
constexpr size_t kLinesPerWrite = 819;  // just under 64 KiB per write

std::string self;

int produce() {
  std::string block;
  for (size_t i = 0; i < kLinesPerWrite; ++i) {
    std::string line(kLineSize - 1, static_cast<char>('a' + i % 26));
    block += line;
    block += '\n';
  }
  size_t left = kLines;
  while (left > 0) {
    // The last block is shorter: 3,052 full blocks cover 2,499,588 lines, leaving 412 lines or
    // 32,960 bytes.
    size_t n = std::min(left, kLinesPerWrite) * kLineSize;
    size_t done = 0;
    // write may accept only part of the block, so each pass resumes at done.
    while (done < n) {
      ssize_t w = ::write(1, block.data() + done, n - done);
      if (w < 0) return 1;
      done += static_cast<size_t>(w);
    }
    left -= std::min(left, kLinesPerWrite);
  }
  return 0;
}

void BM_Exec(benchmark::State& state) {
  kelpo::system::Exec exec;
  auto ctx = kelpo::core::Context::Background();
  for (auto _ : state) {
    size_t lines = 0;
    size_t bytes = 0;
    auto st = exec.Run(ctx,
                       [&](std::string_view line) {
                         ++lines;
                         // The callback's line comes without its newline; adding 1 makes the total
                         // comparable with kLines * kLineSize.
                         bytes += line.size() + 1;
                       },
                       self, {"--produce"});
    if (!st) state.SkipWithError(st.error().Message().c_str());
    if (lines != kLines || bytes != kLines * kLineSize) state.SkipWithError("lines lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLines * kLineSize));
}

void BM_PlainRead(benchmark::State& state) {
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    int fds[2];
    // Close-on-exec keeps both pipe descriptors out of the child; the duplicate made on descriptor
    // 1 does not carry the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe2");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char* argv[] = {self.data(), const_cast<char*>("--produce"), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    size_t bytes = 0;
    size_t lines = 0;
    // read returns 0 only once every write end is closed, so the parent has to close its own copy
    // first or this loop would never end.
    for (;;) {
      ssize_t n = ::read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      bytes += static_cast<size_t>(n);
      const char* p = buf.data();
      const char* end = p + n;
      // A line cut by the buffer's end needs no carrying over: its bytes are already added and its
      // newline is counted in a later read.
      while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(nl) + 1;
      }
    }
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
    if (bytes != kLines * kLineSize || lines != kLines) state.SkipWithError("lines lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLines * kLineSize));
}

// Wall time is used because much of the work happens in the child, outside this process's CPU
// time.
BENCHMARK(BM_PlainRead)
    ->Iterations(2)
    ->Repetitions(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exec)->Iterations(2)->Repetitions(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--produce") == 0) return produce();
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return 1;
  // readlink adds no terminating null, so the length comes from n.
  self.assign(path, static_cast<size_t>(n));
  return kelpo::bench::RunAndCompare(argc, argv, "BM_Exec", "BM_PlainRead", 1.3);
}

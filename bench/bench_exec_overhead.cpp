// Cost of running a trivial program through Exec against a bare posix_spawn and
// waitpid: the pipe, the process group, the pidfd and the line splitting must stay
// small beside the price of a process.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "bench/compare.h"
#include "internal/agent/system/commander.h"

extern char** environ;

namespace {

// 1000 runs of each, in 10 interleaved repetitions of 100.
constexpr int kRunsPerRepetition = 100;
constexpr int kRepetitions = 10;

void BM_Exec(benchmark::State& state) {
  kelpo::system::Exec exec;
  auto ctx = kelpo::core::Context::Background();
  for (auto _ : state) {
    auto st = exec.Run(ctx, [](std::string_view) {}, "/bin/true", {});
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}

void BM_PosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}

BENCHMARK(BM_PosixSpawn)->Iterations(kRunsPerRepetition)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_Exec)->Iterations(kRunsPerRepetition)->Repetitions(kRepetitions)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kelpo::bench::RunAndCompare(argc, argv, "BM_Exec", "BM_PosixSpawn", 1.2);
}

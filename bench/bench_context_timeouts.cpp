// Contexts with time-outs must not cost a thread each: 100,000 of them are created
// and cancelled, and the process's thread count is printed before and after.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/core/context.h"

namespace {

constexpr int kContexts = 100000;

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

void BM_TimeoutCreateCancel(benchmark::State& state) {
  auto parent = kelpo::core::Context::Background();
  for (auto _ : state) {
    auto ctx = kelpo::core::Context::WithTimeout(parent, std::chrono::minutes(20));
    ctx.Cancel();
  }
}
BENCHMARK(BM_TimeoutCreateCancel)->Iterations(kContexts);

// Child contexts under a parent with its own deadline, all alive at once, then ended
// together by the parent: the shape of a connection ending with many tasks running.
void BM_TimeoutTreeCancel(benchmark::State& state) {
  for (auto _ : state) {
    auto parent = kelpo::core::Context::WithTimeout(kelpo::core::Context::Background(),
                                                    std::chrono::minutes(20));
    std::vector<kelpo::core::Context> children;
    children.reserve(kContexts);
    for (int i = 0; i < kContexts; ++i) {
      children.push_back(kelpo::core::Context::WithTimeout(parent, std::chrono::minutes(10)));
    }
    parent.Cancel();
    for (const auto& c : children) {
      if (!c.Done()) state.SkipWithError("a child outlived its parent");
    }
  }
}
BENCHMARK(BM_TimeoutTreeCancel)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The shared timer thread starts with the first deadline; start it before counting.
  kelpo::core::Context::WithTimeout(kelpo::core::Context::Background(), std::chrono::seconds(1))
      .Cancel();
  int before = threadCount();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int after = threadCount();
  std::printf("threads before: %d\nthreads after: %d\n%s\n", before, after,
              before == after ? "constant" : "NOT CONSTANT");
  return 0;
}

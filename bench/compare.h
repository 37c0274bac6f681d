// compare.h: runs two registered benchmarks with their repetitions randomly
// interleaved, so that the load of a shared machine falls on both alike, and prints
// how they compare.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelpo::bench {

// timeCollector prints the usual table and keeps, per benchmark function, the real
// time per iteration of every repetition that ran without error, in nanoseconds.
class timeCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      nanos[run.run_name.function_name].push_back(run.real_accumulated_time * 1e9 /
                                                  static_cast<double>(run.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> nanos;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the benchmarks, their repetitions interleaved unless the command line says
// otherwise, and returns the time per iteration of every repetition, in nanoseconds,
// by benchmark function name.
inline std::map<std::string, std::vector<double>> RunInterleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  timeCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  return std::move(collector.nanos);
}

// Runs the benchmarks as RunInterleaved does and prints the median and best time per
// iteration of `ours` and `baseline`, and the ratio of the medians against `goal`.
// Returns 0, or 1 when a benchmark did not run.
inline int RunAndCompare(int argc, char** argv, const std::string& ours,
                         const std::string& baseline, double goal) {
  std::map<std::string, std::vector<double>> nanos = RunInterleaved(argc, argv);
  auto a = nanos.find(ours);
  auto b = nanos.find(baseline);
  if (a == nanos.end() || b == nanos.end() || a->second.empty() || b->second.empty()) {
    std::fprintf(stderr, "missing result for %s or %s\n", ours.c_str(), baseline.c_str());
    return 1;
  }
  double ma = median(a->second), mb = median(b->second);
  double ba = *std::min_element(a->second.begin(), a->second.end());
  double bb = *std::min_element(b->second.begin(), b->second.end());
  std::printf("%s: median %.1f us, best %.1f us per iteration\n", ours.c_str(), ma / 1e3, ba / 1e3);
  std::printf("%s: median %.1f us, best %.1f us per iteration\n", baseline.c_str(), mb / 1e3,
              bb / 1e3);
  std::printf("ratio of medians: %.3f, of bests: %.3f (goal: at most %.2f) %s\n", ma / mb, ba / bb,
              goal, ma / mb <= goal ? "met" : "NOT MET");
  return 0;
}

}  // namespace kelpo::bench

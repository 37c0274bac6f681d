// What the outbox costs a task: its running record, the result replacing it and the
// removal once sent, each write synced to the disk of TMPDIR (or /tmp). Printed per
// task, for results of 1 KiB and of 1 MiB, and for 64 tasks finishing at once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/vfs.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/agent/outbox/outbox.h"
#include "internal/testing/temp_dir.h"

namespace kelpo {
namespace {

std::shared_ptr<outbox::Outbox> open(const testing::TempDir& dir) {
  auto box = outbox::Outbox::Open(dir.Join("outbox"), nullptr);
  if (!box) {
    fmt::print(stderr, "{}\n", box.error().Message());
    std::abort();
  }
  return *box;
}

// A JSON text of `bytes` bytes.
std::string jsonOf(size_t bytes) {
  std::string json(bytes, 'p');
  json.front() = '"';
  json.back() = '"';
  return json;
}

void oneTask(outbox::Outbox& box, int n, const std::string& json) {
  const std::string id = fmt::format("t-{}", n);
  auto entry = box.Begin(id, "apt-list");
  if (!entry) std::abort();
  outbox::Result r;
  r.TaskID = id;
  r.Success = true;
  r.ResultJSON = json;
  if (!box.Finish(*entry, r)) std::abort();
  box.Remove(*entry);
}

void BM_Task(benchmark::State& state) {
  testing::TempDir dir;
  auto box = open(dir);
  const std::string json = jsonOf(static_cast<size_t>(state.range(0)));
  int n = 0;
  for (auto _ : state) oneTask(*box, ++n, json);
  state.SetLabel(fmt::format("{} B result", state.range(0)));
}
BENCHMARK(BM_Task)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// 64 tasks ending together, as when a stop cancels them: each thread one task.
void BM_Burst(benchmark::State& state) {
  testing::TempDir dir;
  auto box = open(dir);
  const std::string json = jsonOf(1024);
  int base = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i) threads.emplace_back([&, i] { oneTask(*box, base + i, json); });
    for (auto& t : threads) t.join();
    base += 64;
  }
  state.SetLabel("64 tasks of 1 KiB");
}
BENCHMARK(BM_Burst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelpo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelpo::testing::TempDir where;
  struct statfs fs {};
  (void)::statfs(where.Path().c_str(), &fs);
  fmt::print("outbox on {} (file system magic {:#x})\n", where.Path(),
             static_cast<unsigned long>(fs.f_type));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

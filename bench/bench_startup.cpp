// Start-up time of an enrolled agent: from the exec of the real kelpo-agent executable
// to its Register arriving at the development control plane's agent service in this
// process, against bare_grpc_client's exec to its first message with the same
// certificate. The agent enrolls once before the runs; each run starts a fresh process
// and ends it once its Register has arrived.
//
// Goal: the agent's median at most 1.10 times the bare client's. The agent measured is
// the build tree's, stripped as the Debian package ships it; KELPO_BENCH_AGENT names
// another executable, such as the package's own (extracted with dpkg-deb -x).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/compare.h"
#include "bench/dev_control_plane.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace {

namespace devcp = kelpo::devcp;
using SteadyClock = std::chrono::steady_clock;

constexpr char kToken[] = "bench-startup-token";
constexpr int kRepetitions = 30;
constexpr auto kRegisterTimeout = std::chrono::seconds(30);

// Registrations records when each Register arrived, by the server's steady clock.
class Registrations {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    times_.push_back(SteadyClock::now());
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return times_.size();
  }
  // The arrival of Register number n (from 0), waiting for it.
  std::optional<SteadyClock::time_point> Wait(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kRegisterTimeout, [&] { return times_.size() > n; })) {
      return std::nullopt;
    }
    return times_[n];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SteadyClock::time_point> times_;
};

Registrations registrations;
const kelpo::bench::DevControlPlane* controlPlane = nullptr;
constexpr double kGoalRatio = 1.10;
std::string agentBin = KELPO_STRIPPED_AGENT_BIN;

std::vector<std::string> agentArgs() { return controlPlane->ConnectArgs(controlPlane->Addr()); }

std::vector<std::string> bareArgs() { return controlPlane->BareClientArgs(0); }

// One run per iteration: exec, wait for the Register, end the process.
void startOnce(benchmark::State& state, const std::string& path,
               const std::vector<std::string>& args) {
  for (auto _ : state) {
    size_t n = registrations.Count();
    auto start = SteadyClock::now();
    kelpo::testing::ChildProcess child(path, args);
    std::optional<SteadyClock::time_point> arrived;
    if (child.Started()) arrived = registrations.Wait(n);
    child.Kill();
    if (!arrived) {
      std::fprintf(stderr, "%s", child.Stderr().c_str());
      state.SkipWithError("no Register within 30 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*arrived - start).count());
  }
}

void BM_AgentStartup(benchmark::State& state) { startOnce(state, agentBin, agentArgs()); }

void BM_BareStartup(benchmark::State& state) {
  startOnce(state, KELPO_BARE_CLIENT_BIN, bareArgs());
}

BENCHMARK(BM_BareStartup)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentStartup)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* bin = std::getenv("KELPO_BENCH_AGENT"); bin != nullptr && *bin != '\0') {
    agentBin = bin;
  }
  std::printf("agent executable: %s\n", agentBin.c_str());
  kelpo::testing::TempDir tmp;
  devcp::AgentServerOptions options;
  options.on_event = [](const devcp::Event& e) {
    if (e.kind == devcp::Event::Kind::kRegister) registrations.Add();
  };
  auto cp = kelpo::bench::DevControlPlane::Start(tmp.Path(), kToken, std::move(options));
  if (!cp) return 1;
  controlPlane = cp.get();

  // Enroll once; the runs then start an agent that is already enrolled.
  kelpo::testing::ChildProcess enrolling(agentBin, cp->AgentArgs());
  bool enrolled = enrolling.Started() && registrations.Wait(0).has_value();
  enrolling.Kill();
  cp->StopEnrollment();
  if (!enrolled) {
    std::fprintf(stderr, "kelpo-agent did not enroll and register:\n%s",
                 enrolling.Stderr().c_str());
    return 1;
  }
  return kelpo::bench::RunAndCompare(argc, argv, "BM_AgentStartup", "BM_BareStartup", kGoalRatio);
}

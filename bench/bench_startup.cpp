// Start-up time of an enrolled agent: from the exec of the real kelpo-agent executable
// to its Register arriving at the development control plane's agent service in this
// process, against bare_grpc_client's exec to its first message with the same
// certificate. The agent enrolls once before the runs; each run starts a fresh process
// and ends it once its Register has arrived.
//
// KELPO_BENCH_AGENT names another agent executable to measure, such as the stripped one
// of the Debian package (extracted with dpkg-deb -x); the default is the build tree's.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/dev_pki.h"
#include "cmd/kelpo-devcp/agent_server.h"
#include "cmd/kelpo-devcp/enroll_endpoint.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace {

namespace devcp = kelpo::devcp;
using SteadyClock = std::chrono::steady_clock;

constexpr char kToken[] = "bench-startup-token";
constexpr int kRepetitions = 10;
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
std::string grpcAddr;
std::string dataDir;
std::string agentBin = KELPO_AGENT_BIN;

std::vector<std::string> agentArgs() {
  return {"--data-dir", dataDir, "--grpc-addr", grpcAddr, "--server-name", "localhost"};
}

std::vector<std::string> bareArgs() {
  return {
      "--addr", grpcAddr,           "--cert", dataDir + "/cert.pem", "--key", dataDir + "/key.pem",
      "--ca",   dataDir + "/ca.pem"};
}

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
  const std::string& dir = tmp.Path();
  auto quiet = kelpo::core::Logger::ForFd(kelpo::core::Level::kWarn, 2);
  auto pki = kelpo::bench::OpenDevPKI(dir + "/ca");
  if (!pki) return 1;
  devcp::EnrollEndpoint enroll(pki->Authority(), {kToken}, 0, quiet);
  if (auto st = enroll.Start(); !st) {
    std::fprintf(stderr, "enrollment endpoint: %s\n", st.error().Message().c_str());
    return 1;
  }
  devcp::AgentServerOptions options;
  options.logger = quiet;
  options.on_event = [](const devcp::Event& e) {
    if (e.kind == devcp::Event::Kind::kRegister) registrations.Add();
  };
  auto server = devcp::AgentServer::Start(pki->ServerTls(), options);
  if (!server) {
    std::fprintf(stderr, "agent service: cannot listen on 127.0.0.1\n");
    return 1;
  }
  grpcAddr = fmt::format("127.0.0.1:{}", (*server)->Port());
  dataDir = dir + "/agent";

  // Enroll once; the runs then start an agent that is already enrolled.
  std::vector<std::string> first = agentArgs();
  first.insert(first.end(), {"--enroll-url", enroll.URL(), "--pairing-token", kToken,
                             "--enroll-ca-file", dir + "/ca/ca.pem"});
  kelpo::testing::ChildProcess enrolling(agentBin, first);
  bool enrolled = enrolling.Started() && registrations.Wait(0).has_value();
  enrolling.Kill();
  enroll.Stop();
  if (!enrolled) {
    std::fprintf(stderr, "kelpo-agent did not enroll and register:\n%s",
                 enrolling.Stderr().c_str());
    return 1;
  }
  return kelpo::bench::RunAndCompare(argc, argv, "BM_AgentStartup", "BM_BareStartup", 1.25);
}

// CPU cost of state reporting on an idle node. First, per domain, the CPU of one
// unforced collection as the safety tick makes it (the agent's own threads and the
// probes it runs), with the producers wired as start-up wires them, and what that
// costs per hour at one tick a minute. Then the real kelpo-agent, enrolled and connected
// to the development control plane and otherwise idle, measured over a period: its CPU
// seconds per hour, its children's included. Goal: at most 0.2% of one core, 7.2 CPU
// seconds per hour.
//
// usage: bench_state_idle [--period SECONDS] [--settle SECONDS] [--ticks N]
//   --period  how long the idle agent is measured (default 600)
//   --settle  how long the agent runs once primed before the measurement starts
//             (default 30)
//   --ticks   unforced collections measured per domain (default 5)
//   --tries   how many periods to measure until one passes without another process
//             changing the package database (default 3)
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/dev_control_plane.h"
#include "bench/process.h"
#include "internal/agent/app/app.h"
#include "internal/agent/state/producers.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace {

namespace devcp = kelpo::devcp;
using kelpo::testing::ChildProcess;
using Steady = std::chrono::steady_clock;

constexpr double kGoalSecondsPerHour = 7.2;
constexpr double kTicksPerHour = 60;
constexpr char kToken[] = "bench-state-idle-token";

// The stamps of the apt producer's inputs, to tell whether another process changed them.
std::vector<kelpo::state::FileStamp> packageInputs() {
  return kelpo::state::stampInputs(kelpo::state::AptProducer().inputs());
}

size_t countReports(const devcp::AgentServer& server) {
  size_t n = 0;
  for (const auto& e : server.Events()) n += e.kind == devcp::Event::Kind::kStateReport;
  return n;
}

void perDomain(int ticks) {
  auto quiet = kelpo::core::Logger::ForFd(kelpo::core::Level::kError, 2);
  auto runner = kelpo::app::newStateRunner(quiet);
  auto& manager = *runner->Manager;
  const auto ctx = kelpo::core::Context::Background();
  std::printf("per domain, one unforced collection (the safety tick), mean of %d:\n", ticks);
  double total = 0;
  for (const auto& domain : manager.Domains()) {
    manager.Collect(ctx, domain, false, nullptr);  // warm, and the digest recorded
    double start = kelpo::bench::ProcessCPU();
    for (int i = 0; i < ticks; ++i) manager.Collect(ctx, domain, false, nullptr);
    double per = (kelpo::bench::ProcessCPU() - start) / ticks;
    total += per * kTicksPerHour;
    std::printf("  %-8s %8.1f ms CPU per tick   %6.2f CPU s per hour\n", domain.c_str(), per * 1e3,
                per * kTicksPerHour);
  }
  std::printf("  %-8s %29s %6.2f CPU s per hour\n", "all", "", total);
  // What the apt domain would cost without keeping its document for unchanged inputs.
  double start = kelpo::bench::ProcessCPU();
  manager.RequestReport(ctx, {"apt"}, nullptr);
  double forced = kelpo::bench::ProcessCPU() - start;
  std::printf("  apt forced (probe always run): %.1f ms CPU, %.2f CPU s per hour at one a minute\n",
              forced * 1e3, forced * kTicksPerHour);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long period = 600;
  long settle = 30;
  int ticks = 5;
  int tries = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--period") == 0 && i + 1 < argc) {
      period = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
      settle = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--ticks") == 0 && i + 1 < argc) {
      ticks = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--tries") == 0 && i + 1 < argc) {
      tries = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: bench_state_idle [--period S] [--settle S] [--ticks N] [--tries N]\n");
      return 2;
    }
  }

  perDomain(ticks > 0 ? ticks : 1);

  kelpo::testing::TempDir tmp;
  auto cp = kelpo::bench::DevControlPlane::Start(tmp.Path(), kToken);
  if (!cp) return 1;
  ChildProcess agent(KELPO_AGENT_BIN, cp->AgentArgs());
  if (!cp->WaitForEvent(
          [](const devcp::Event& e) { return e.kind == devcp::Event::Kind::kRegister; },
          std::chrono::seconds(60))) {
    std::fprintf(stderr, "kelpo-agent did not register\n%s", agent.Stderr().c_str());
    return 1;
  }
  // A probe's CPU counts when the probe is reaped, so the measurement starts once
  // priming is over: the first heartbeat with a facts digest, the last domain primed.
  if (!cp->WaitForEvent(
          [](const devcp::Event& e) {
            return e.kind == devcp::Event::Kind::kHeartbeat && e.digests.contains("facts");
          },
          std::chrono::seconds(300))) {
    std::fprintf(stderr, "the agent never primed its digests\n%s", agent.Stderr().c_str());
    return 1;
  }
  std::printf("agent connected and primed; settling for %lds, then measuring for %lds\n", settle,
              period);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  // Another process running apt or dpkg makes the agent take its inventory again, as it
  // should; such a window does not show an idle node, and is measured again.
  for (int attempt = 1; attempt <= tries; ++attempt) {
    const auto inputs_before = packageInputs();
    const size_t reports_before = countReports(cp->Server());
    auto before = kelpo::bench::ProcessCPU(agent.Pid());
    const auto start = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(period));
    auto after = kelpo::bench::ProcessCPU(agent.Pid());
    const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
    if (!agent.Running() || !before || !after) {
      std::fprintf(stderr, "the agent ended early or its CPU could not be read\n%s",
                   agent.Stderr().c_str());
      return 1;
    }
    const bool quiet = packageInputs() == inputs_before;
    const double used = after->total() - before->total();
    const double per_hour = used * 3600 / elapsed;
    std::printf(
        "idle agent: %.2f CPU s over %.0f s = %.2f CPU s per hour (its own threads %.2f, the "
        "probes it ran %.2f; %.3f%% of one core; goal at most %.1f: %s); %zu state reports "
        "pushed%s\n",
        used, elapsed, per_hour, (after->self - before->self) * 3600 / elapsed,
        (after->children - before->children) * 3600 / elapsed, per_hour / 36, kGoalSecondsPerHour,
        per_hour <= kGoalSecondsPerHour ? "met" : "NOT MET",
        countReports(cp->Server()) - reports_before,
        quiet ? ""
              : "; the package database, lists or configuration changed meanwhile (another "
                "process ran apt or dpkg), so the agent took its inventory again: not an idle "
                "window");
    std::fflush(stdout);
    if (quiet) break;
  }
  agent.Kill();
  return 0;
}

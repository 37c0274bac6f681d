// Memory given back after a burst: the real kelpo-agent executable enrolls against the
// development control plane in this process (enrollment endpoint and agent service on
// ephemeral ports of 127.0.0.1) and, once idle, receives a burst of tasks whose
// parameters are large. Its RSS is printed idle, at the peak of the burst, and each
// second for ten seconds after the last result came back.
//
// usage: bench_burst_memory [--agent PATH] [--tasks N] [--param-bytes N] [--type TYPE]
//                           [--idle SECONDS] [--rounds N] [--detail]
//   --agent        the agent executable to measure (default: the one built here)
//   --tasks        tasks in one burst (default 50)
//   --param-bytes  size of the one parameter value of each task (default 4000000, under
//                  the 4 MiB message limit of the agent's channel)
//   --type         task type (default an unknown one, which fails at once)
//   --idle         seconds connected before the idle figure is read (default 5)
//   --rounds       bursts sent one after another, each measured (default 1)
//   --detail       also print the agent's resident memory by mapping, idle and after the
//                  last burst
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/dev_control_plane.h"
#include "bench/process.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace {

namespace devcp = kelpo::devcp;
using namespace std::chrono_literals;

constexpr char kToken[] = "bench-burst-token";
constexpr auto kConnectTimeout = 30s;
constexpr auto kBurstTimeout = 120s;
constexpr long kGoalKB = 5 * 1024;
constexpr int kSettleSeconds = 10;

size_t count(const std::vector<devcp::Event>& events, devcp::Event::Kind kind) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                           [kind](const auto& e) { return e.kind == kind; }));
}

long rssKB(pid_t pid) { return kelpo::bench::StatusField(pid, "VmRSS").value_or(0); }

void showLog(const kelpo::testing::ChildProcess& child) {
  std::fprintf(stderr, "--- kelpo-agent standard error\n%s---\n", child.Stderr().c_str());
}

struct Args {
  std::string agent = KELPO_AGENT_BIN;
  int tasks = 50;
  size_t param_bytes = 4'000'000;
  std::string type = "burst-of-unknown-type";
  int idle_seconds = 5;
  int rounds = 1;
  bool detail = false;
};

std::optional<Args> parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--agent" && has_value) {
      a.agent = argv[++i];
    } else if (arg == "--tasks" && has_value) {
      a.tasks = std::atoi(argv[++i]);
    } else if (arg == "--param-bytes" && has_value) {
      a.param_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--type" && has_value) {
      a.type = argv[++i];
    } else if (arg == "--idle" && has_value) {
      a.idle_seconds = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && has_value) {
      a.rounds = std::atoi(argv[++i]);
    } else if (arg == "--detail") {
      a.detail = true;
    } else {
      return std::nullopt;
    }
  }
  if (a.tasks <= 0 || a.rounds <= 0 || a.idle_seconds < 0) return std::nullopt;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Args> args = parseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: bench_burst_memory [--agent PATH] [--tasks N] [--param-bytes N] "
                 "[--type TYPE] [--idle SECONDS] [--rounds N] [--detail]\n");
    return 2;
  }

  kelpo::testing::TempDir tmp;
  auto cp = kelpo::bench::DevControlPlane::Start(tmp.Path(), kToken);
  if (!cp) return 1;
  devcp::AgentServer* server = &cp->Server();

  kelpo::testing::ChildProcess child(args->agent, cp->AgentArgs());
  const pid_t agent = child.Pid();
  bool up = child.Started() && server->WaitFor(
                                   [](const auto& events) {
                                     return count(events, devcp::Event::Kind::kRegister) >= 1;
                                   },
                                   kConnectTimeout);
  if (!up) {
    std::fprintf(stderr, "kelpo-agent did not register within 30s\n");
    showLog(child);
    child.Kill();
    return 1;
  }
  std::printf("agent %s connected; idle for %ds\n", args->agent.c_str(), args->idle_seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(args->idle_seconds));
  const long idle = rssKB(agent);
  std::printf("idle RSS: %.1f MiB\n", kelpo::bench::MiB(idle));
  const auto idle_map = kelpo::bench::RSSByMapping(agent);

  const std::map<std::string, std::string> params{{"blob", std::string(args->param_bytes, 'x')}};
  int rounds_within = 0;
  for (int round = 1; round <= args->rounds; ++round) {
    size_t results_before = count(server->Events(), devcp::Event::Kind::kTaskResult);
    kelpo::bench::ResetPeakRSS(agent);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < args->tasks; ++i) server->Dispatch(args->type, params);
    const size_t want = results_before + static_cast<size_t>(args->tasks);
    if (!server->WaitFor(
            [want](const auto& events) {
              return count(events, devcp::Event::Kind::kTaskResult) >= want;
            },
            kBurstTimeout)) {
      std::fprintf(stderr, "round %d: the burst's results did not all come back within %llds\n",
                   round, static_cast<long long>(kBurstTimeout.count()));
      showLog(child);
      child.Kill();
      return 1;
    }
    auto burst_end = std::chrono::steady_clock::now();
    const long peak = kelpo::bench::StatusField(agent, "VmHWM").value_or(0);
    std::printf(
        "round %d: %d tasks of %s with %zu bytes of parameters: results in %.2fs, "
        "peak RSS %.1f MiB\n",
        round, args->tasks, args->type.c_str(), args->param_bytes,
        std::chrono::duration<double>(burst_end - start).count(), kelpo::bench::MiB(peak));
    std::optional<int> back_after;
    long after = 0;
    std::printf("  RSS after the burst (s: MiB):");
    for (int s = 1; s <= kSettleSeconds; ++s) {
      std::this_thread::sleep_until(burst_end + std::chrono::seconds(s));
      after = rssKB(agent);
      if (!back_after && after - idle <= kGoalKB) back_after = s;
      std::printf(" %d: %.1f", s, kelpo::bench::MiB(after));
    }
    std::printf("\n");
    std::fflush(stdout);
    bool within = after - idle <= kGoalKB;
    rounds_within += within ? 1 : 0;
    std::printf("  RSS %ds after the burst: %.1f MiB, %+.1f MiB from idle (goal: within 5 MiB) %s",
                kSettleSeconds, kelpo::bench::MiB(after), kelpo::bench::MiB(after - idle),
                within ? "met" : "NOT MET");
    if (back_after) std::printf("; first within 5 MiB after %ds", *back_after);
    std::printf("\n");
    std::fflush(stdout);
  }
  if (args->detail) {
    // Library pages that did not change are left out.
    std::printf("kelpo-agent, RSS by mapping, idle -> after the last burst (kB):\n");
    auto after_map = kelpo::bench::RSSByMapping(agent);
    for (const auto& [what, kb] : after_map) {
      long before = 0;
      for (const auto& [w, k] : idle_map) {
        if (w == what) before = k;
      }
      if (kb == 0 && before == 0) continue;
      if (what.starts_with("/usr/lib") && kb == before) continue;
      std::printf("  %8ld -> %8ld  %s\n", before, kb, what.c_str());
    }
  }
  bool alive = child.Running();
  child.Kill();
  if (!alive) {
    std::fprintf(stderr, "kelpo-agent ended during the benchmark\n");
    showLog(child);
    return 1;
  }
  std::printf("goal met in %d of %d rounds\n", rounds_within, args->rounds);
  return 0;
}

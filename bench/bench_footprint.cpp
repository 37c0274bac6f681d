// Memory footprint of the idle agent: the real kelpo-agent executable enrolls against
// the development control plane in this process (enrollment endpoint and agent
// service on ephemeral ports of 127.0.0.1), connects, and after an idle period its
// RSS, PSS and thread count are read, beside those of bare_grpc_client holding one
// Connect stream with the same certificate against a second agent service.
//
// Goals: the agent's RSS at most 1.05 times the bare client's, and at most 6 threads of
// its own (those that gRPC's library starts, which it names, not counted). The agent measured is
// the build tree's, stripped as the Debian package ships it; KELPO_BENCH_AGENT names another
// executable, such as the package's own (extracted with dpkg-deb -x).
//
// usage: bench_footprint [--idle SECONDS] [--restart] [--detail] [--stop]
//   --idle     how long both stay connected and idle before measuring (default 60)
//   --restart  measure the agent started again once enrolled, as after any restart,
//              instead of the process that enrolled
//   --detail   also print each process's resident memory by mapping
//   --stop     end the agent with SIGTERM, as the service manager stops it, and wait
//              for its exit instead of killing it (a coverage build writes its counts)

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/dev_control_plane.h"
#include "bench/process.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace {

namespace devcp = kelpo::devcp;
using kelpo::testing::ChildProcess;

constexpr double kGoalRatio = 1.05;
constexpr long kGoalOwnThreads = 6;
constexpr char kToken[] = "bench-footprint-token";
constexpr auto kConnectTimeout = std::chrono::seconds(30);

struct Figures {
  std::optional<long> rss_kb;
  std::optional<long> pss_kb;
  std::optional<long> threads;
};

Figures measure(pid_t pid) {
  return {kelpo::bench::StatusField(pid, "VmRSS"), kelpo::bench::PssKB(pid),
          kelpo::bench::StatusField(pid, "Threads")};
}

void print(const char* name, const Figures& f) {
  std::printf("  %-18s RSS %7.1f MiB   PSS %7.1f MiB   threads %3ld\n", name,
              kelpo::bench::MiB(f.rss_kb.value_or(0)), kelpo::bench::MiB(f.pss_kb.value_or(0)),
              f.threads.value_or(0));
}

// Waits until the server has seen `count` registrations.
bool registered(const devcp::AgentServer& server, size_t count = 1) {
  return server.WaitFor(
      [count](const std::vector<devcp::Event>& events) {
        size_t n = 0;
        for (const auto& e : events) n += e.kind == devcp::Event::Kind::kRegister;
        return n >= count;
      },
      kConnectTimeout);
}

void printMappings(const char* name, pid_t pid) {
  std::printf("%s, RSS by mapping (kB):\n", name);
  int shown = 0;
  for (const auto& [what, kb] : kelpo::bench::RSSByMapping(pid)) {
    if (kb == 0 || ++shown > 60) break;
    std::printf("  %8ld  %s\n", kb, what.c_str());
  }
}

void showLog(const char* name, const ChildProcess& child) {
  std::fprintf(stderr, "--- %s standard error\n%s---\n", name, child.Stderr().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long idle_seconds = 60;
  bool detail = false;
  bool restart = false;
  bool stop = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idle_seconds = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--detail") == 0) {
      detail = true;
    } else if (std::strcmp(argv[i], "--restart") == 0) {
      restart = true;
    } else if (std::strcmp(argv[i], "--stop") == 0) {
      stop = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_footprint [--idle SECONDS] [--restart] [--detail] [--stop]\n");
      return 2;
    }
  }

  std::string agent_bin = KELPO_STRIPPED_AGENT_BIN;
  if (const char* bin = std::getenv("KELPO_BENCH_AGENT"); bin != nullptr && *bin != '\0') {
    agent_bin = bin;
  }
  std::printf("agent executable: %s\n", agent_bin.c_str());

  kelpo::testing::TempDir tmp;
  // One agent service each: a newer stream of the same node would replace the older.
  kelpo::bench::DevControlPlaneOptions options;
  options.tokens = {kToken};
  options.agent_servers = 2;
  auto cp = kelpo::bench::DevControlPlane::Start(tmp.Path(), std::move(options));
  if (!cp) return 1;
  devcp::AgentServer& agent_server = cp->Server(0);
  devcp::AgentServer& bare_server = cp->Server(1);

  const std::vector<std::string> agent_args = cp->AgentArgs();
  auto agent = std::make_unique<ChildProcess>(agent_bin, agent_args);
  bool up = agent->Started() && registered(agent_server);
  if (up && restart) {
    // Same token: the second process finds the node enrolled and just connects.
    agent->Kill();
    agent = std::make_unique<ChildProcess>(agent_bin, agent_args);
    up = agent->Started() && registered(agent_server, 2);
  }
  if (!up) {
    std::fprintf(stderr, "kelpo-agent did not register within %llds\n",
                 static_cast<long long>(kConnectTimeout.count()));
    showLog("kelpo-agent", *agent);
    return 1;
  }
  std::vector<std::string> bare_args = cp->BareClientArgs(1);
  bare_args.insert(bare_args.end(), {"--hold", std::to_string(idle_seconds + 120)});
  ChildProcess bare(KELPO_BARE_CLIENT_BIN, bare_args);
  if (!bare.Started() || !registered(bare_server)) {
    std::fprintf(stderr, "bare_grpc_client did not register within %llds\n",
                 static_cast<long long>(kConnectTimeout.count()));
    showLog("bare_grpc_client", bare);
    return 1;
  }

  std::printf("both connected; idle for %lds\n", idle_seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  bool both_alive = agent->Running() && bare.Running();
  Figures a = measure(agent->Pid());
  Figures b = measure(bare.Pid());
  const std::vector<std::string> threads = kelpo::bench::ThreadNames(agent->Pid());
  if (detail) {
    printMappings("kelpo-agent", agent->Pid());
    printMappings("bare_grpc_client", bare.Pid());
  }
  if (stop) {
    agent->Signal(SIGTERM);
    if (agent->WaitExit(kConnectTimeout) != 0)
      std::fprintf(stderr, "kelpo-agent did not stop cleanly\n");
  }
  agent->Kill();
  bare.Kill();
  if (!both_alive || !a.rss_kb || !b.rss_kb || *b.rss_kb == 0) {
    std::fprintf(stderr, "a process ended early or its figures could not be read\n");
    showLog("kelpo-agent", *agent);
    showLog("bare_grpc_client", bare);
    return 1;
  }

  std::printf("after %lds connected and idle%s:\n", idle_seconds,
              restart ? " (agent restarted once enrolled)" : " (agent enrolled in this process)");
  print("kelpo-agent", a);
  print("bare_grpc_client", b);
  double ratio = static_cast<double>(*a.rss_kb) / static_cast<double>(*b.rss_kb);
  std::printf("RSS ratio agent / bare: %.3f (goal: at most %.2f) %s\n", ratio, kGoalRatio,
              ratio <= kGoalRatio ? "met" : "NOT MET");
  std::vector<std::string> own;
  for (const auto& name : threads) {
    if (!kelpo::bench::IsGRPCThread(name)) own.push_back(name);
  }
  std::printf("agent threads: %zu, of them its own: %zu (goal: at most %ld) %s\n", threads.size(),
              own.size(), kGoalOwnThreads,
              static_cast<long>(own.size()) <= kGoalOwnThreads ? "met" : "NOT MET");
  std::printf("  its own, by name:");
  for (const auto& name : own) std::printf(" %s", name.c_str());
  std::printf("\n");
  if (a.pss_kb && b.pss_kb && *b.pss_kb > 0) {
    std::printf("PSS ratio agent / bare: %.3f\n",
                static_cast<double>(*a.pss_kb) / static_cast<double>(*b.pss_kb));
  }
  return 0;
}

// Self-update download: the real kelpo-agent fetches and verifies a large executable
// from the development control plane (agent service in this process, on 127.0.0.1,
// mutual TLS) through agent-self-update, round after round, beside bare_grpc_client
// reading the same stream. Printed per round and as medians: the agent's resident
// memory at rest before the task and its peak during it, and the download throughput
// of each, the agent's from its announcement line to "SHA-256 verified" (a new
// channel, the download written to disk and hashed, the file flushed) and the bare
// client's from its new channel to the stream's end. The bare client reads twice per
// round: with gRPC's default flow control, the baseline of the goal, and with the fixed
// receive window of the agent's fetcher, which shows what that window costs apart from
// the agent's own work; the goal judges the agent against that client, and the ratio
// to gRPC's default flow control is printed beside it. The CPU time of each download
// is printed too: the agent's, the control plane's (this process) during it, and the
// bare client's.
//
// Last, one real update: the stripped agent executable through the same road, checked
// and installed, and a stand-in systemctl that does what the service manager's restart
// would (ends the running agent, starts the installed file). Printed: the time from the
// task's dispatch to the new process's Register.
//
// The agent installs into /usr/local/bin, so it runs in a mount namespace of its own
// with a temporary directory mounted there, and with a stand-in systemctl first on its
// PATH: the machine's own files and services are never touched. That needs root.
//
// usage: bench_self_update [--mib N] [--rounds N]
//   --mib     size of the executable in MiB (default 64)
//   --rounds  downloads by each client (default 5)
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/dev_control_plane.h"
#include "bench/process.h"
#include "internal/core/text.h"
#include "internal/crypto/sha256.h"
#include "internal/testing/child_process.h"
#include "internal/testing/mount_namespace.h"
#include "internal/testing/temp_dir.h"

namespace {

namespace devcp = kelpo::devcp;
using kelpo::testing::ChildProcess;
using Clock = std::chrono::system_clock;

constexpr double kGoalPeakMiB = 4.0;
constexpr double kGoalRatio = 0.8;
constexpr char kToken[] = "bench-self-update-token";
constexpr char kVersion[] = "9.9.9";
constexpr char kStrippedVersion[] = "9.9.10";
constexpr auto kTimeout = std::chrono::seconds(120);
// The fixed receive window of the agent's fetcher.
constexpr int kAgentWindow = 1 << 20;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(20261215);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// When the server received the first log line of task_id that starts with prefix.
std::optional<Clock::time_point> lineTime(const std::vector<devcp::Event>& events,
                                          const std::string& task_id, std::string_view prefix) {
  for (const auto& e : events) {
    if (e.kind == devcp::Event::Kind::kTaskLog && e.task_id == task_id &&
        e.line.starts_with(prefix)) {
      return e.time;
    }
  }
  return std::nullopt;
}

void showLog(const char* name, const ChildProcess& child) {
  std::fprintf(stderr, "--- %s standard error\n%s---\n", name, child.Stderr().c_str());
}

struct BareFetch {
  double mibps = 0;
  double cpu_seconds = 0;
  double peak_mib = 0;
};

// The last of the bare client's downloads: the first of a new process also starts gRPC,
// and the agent fetches in a process where gRPC already runs.
std::optional<BareFetch> bareFetch(const std::vector<std::string>& args) {
  auto bare = ChildProcess::Run(KELPO_BARE_CLIENT_BIN, args);
  std::vector<std::string> lines = kelpo::core::SplitLines(bare.out);
  size_t bytes = 0;
  double seconds = 0;
  BareFetch f;
  long peak_kib = 0;
  if (bare.status != 0 || lines.empty() ||
      std::sscanf(lines.back().c_str(), "bytes=%zu seconds=%lf cpu_seconds=%lf peak_rss_kib=%ld",
                  &bytes, &seconds, &f.cpu_seconds, &peak_kib) != 4 ||
      seconds <= 0) {
    std::fprintf(stderr, "bare_grpc_client failed:\n%s", bare.err.c_str());
    return std::nullopt;
  }
  f.mibps = static_cast<double>(bytes) / (1 << 20) / seconds;
  f.peak_mib = kelpo::bench::MiB(peak_kib);
  return f;
}

double cpuOf(pid_t pid) {
  return kelpo::bench::ProcessCPU(pid).value_or(kelpo::bench::CPU{}).total();
}

size_t registers(const std::vector<devcp::Event>& events) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const devcp::Event& e) {
    return e.kind == devcp::Event::Kind::kRegister;
  }));
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// The service manager's restart, as far as the agent can tell: the running agent (the
// caller's parent) is ended, and once it is gone the installed file starts with the
// same arguments, in the same mount namespace. As with the real manager, the restart
// runs outside the agent's process group, which the agent kills when it stops; the new
// agent writes its process ID to pid_file.
std::string restartStandIn(const std::string& body) {
  return fmt::format(
      "#!/bin/sh\n"
      "[ \"$*\" = \"restart --no-block kelpo-agent\" ] || exit 0\n"
      "setsid {} \"$PPID\" </dev/null >/dev/null 2>&1 &\n",
      shellQuote(body));
}

std::string restartBody(const std::vector<std::string>& agent_args, const std::string& pid_file,
                        const std::string& log_file) {
  std::string args;
  for (const auto& a : agent_args) {
    args.push_back(' ');
    args.append(shellQuote(a));
  }
  return fmt::format(
      "#!/bin/sh\n"
      "kill -TERM \"$1\"\n"
      "while kill -0 \"$1\" 2>/dev/null; do sleep 0.01; done\n"
      "echo $$ >{}\n"
      "exec /usr/local/bin/kelpo-agent{} >{} 2>&1\n",
      shellQuote(pid_file), args, shellQuote(log_file));
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 64;
  long rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_self_update [--mib N] [--rounds N]\n");
      return 2;
    }
  }
  if (!std::filesystem::is_directory("/usr/local/bin") ||
      !kelpo::testing::MountNamespaceAvailable()) {
    std::fprintf(stderr, "bench_self_update: a mount namespace needs root and CAP_SYS_ADMIN\n");
    return 1;
  }

  kelpo::testing::TempDir tmp;
  auto cp = kelpo::bench::DevControlPlane::Start(tmp.Path(), kToken);
  if (!cp) return 1;
  devcp::AgentServer& server = cp->Server();
  const std::string sha = [&] {
    std::string bytes = randomBytes(static_cast<size_t>(mib) << 20);
    std::string digest = kelpo::crypto::SHA256Hex(bytes);
    server.SetAgentBinary(kVersion, digest, std::move(bytes));
    return digest;
  }();

  tmp.Write("install/kelpo-agent", "old", 0755);
  tmp.Write("standin-bin/systemctl", "#!/bin/sh\nexit 0\n", 0755);
  const char* path = std::getenv("PATH");
  const std::string agent_path =
      "PATH=" + tmp.Join("standin-bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  kelpo::testing::Command cmd = kelpo::testing::WithBindMount(tmp.Join("install"), "/usr/local/bin",
                                                              KELPO_AGENT_BIN, cp->AgentArgs());
  ChildProcess agent(cmd.program, cmd.args, {.env = {agent_path}});
  const bool registered = server.WaitFor(
      [](const std::vector<devcp::Event>& events) {
        return std::any_of(events.begin(), events.end(), [](const devcp::Event& e) {
          return e.kind == devcp::Event::Kind::kRegister;
        });
      },
      kTimeout);
  if (!registered) {
    std::fprintf(stderr, "kelpo-agent did not register\n");
    showLog("kelpo-agent", agent);
    return 1;
  }
  // Let start-up's allocations and the first facts settle.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const std::vector<std::string> bare_args = {
      "--addr",   cp->Addr(),
      "--cert",   tmp.Write("bare/cert.pem", cp->PKI().Client().CertPEM),
      "--key",    tmp.Write("bare/key.pem", cp->PKI().Client().KeyPEM),
      "--ca",     tmp.Write("bare/ca.pem", cp->PKI().CAPEM()),
      "--fetch",  kVersion,
      "--sha256", sha,
      "--rounds", "2"};
  std::vector<std::string> bare_fixed_args = bare_args;
  bare_fixed_args.insert(bare_fixed_args.end(), {"--window", std::to_string(kAgentWindow)});

  std::printf("%ld MiB executable, %ld rounds\n", mib, rounds);
  std::vector<double> idle_mib, growth_mib, agent_mibps, agent_cpu, server_cpu;
  std::vector<BareFetch> bare, bare_fixed;
  for (long r = 1; r <= rounds; ++r) {
    const long idle_kb = kelpo::bench::StatusField(agent.Pid(), "VmRSS").value_or(0);
    if (!kelpo::bench::ResetPeakRSS(agent.Pid())) {
      std::fprintf(stderr, "cannot reset the agent's peak RSS\n");
      return 1;
    }
    const double agent_cpu_start = cpuOf(agent.Pid());
    const double server_cpu_start = kelpo::bench::ProcessCPU();
    const std::string id =
        server.Dispatch("agent-self-update", {{"target_version", kVersion}, {"sha256", sha}});
    const bool done = server.WaitFor(
        [&id](const std::vector<devcp::Event>& events) {
          return std::any_of(events.begin(), events.end(), [&id](const devcp::Event& e) {
            return e.kind == devcp::Event::Kind::kTaskResult && e.task_id == id;
          });
        },
        kTimeout);
    const long peak_kb = kelpo::bench::StatusField(agent.Pid(), "VmHWM").value_or(0);
    agent_cpu.push_back(cpuOf(agent.Pid()) - agent_cpu_start);
    server_cpu.push_back(kelpo::bench::ProcessCPU() - server_cpu_start);
    const auto events = server.Events();
    auto start = lineTime(events, id, "self-updating kelpo-agent");
    auto verified = lineTime(events, id, "SHA-256 verified");
    if (!done || !start || !verified) {
      std::fprintf(stderr, "round %ld: the self-update did not verify its download\n", r);
      for (const auto& e : events) {
        if (e.task_id == id) std::fprintf(stderr, "  %s\n", e.Line().c_str());
      }
      showLog("kelpo-agent", agent);
      return 1;
    }
    const double seconds = std::chrono::duration<double>(*verified - *start).count();
    idle_mib.push_back(kelpo::bench::MiB(idle_kb));
    growth_mib.push_back(kelpo::bench::MiB(peak_kb - idle_kb));
    agent_mibps.push_back(static_cast<double>(mib) / seconds);

    // The same stream, read by the bare client between the agent's rounds.
    auto b = bareFetch(bare_args);
    auto bf = b ? bareFetch(bare_fixed_args) : std::nullopt;
    if (!b || !bf) {
      std::fprintf(stderr, "round %ld: the bare client's download failed\n", r);
      return 1;
    }
    bare.push_back(*b);
    bare_fixed.push_back(*bf);
    std::printf(
        "  round %ld: agent idle RSS %5.1f MiB, peak %5.1f MiB (+%.2f MiB), %6.1f MiB/s, "
        "CPU %.3f s (control plane %.3f s); bare client %6.1f MiB/s, CPU %.3f s; bare client "
        "with the agent's window %6.1f MiB/s, CPU %.3f s\n",
        r, kelpo::bench::MiB(idle_kb), kelpo::bench::MiB(peak_kb), growth_mib.back(),
        agent_mibps.back(), agent_cpu.back(), server_cpu.back(), b->mibps, b->cpu_seconds,
        bf->mibps, bf->cpu_seconds);
  }

  // One real update and restart, timed from the dispatch to the new process's Register.
  const std::string stripped = tmp.Join("stripped/kelpo-agent");
  std::filesystem::create_directories(tmp.Join("stripped"));
  if (ChildProcess::Run("/usr/bin/strip", {"-o", stripped, KELPO_AGENT_BIN}).status != 0) {
    std::fprintf(stderr, "strip failed\n");
    return 1;
  }
  std::string stripped_bytes = kelpo::bench::ReadFile(stripped);
  const double stripped_mib = static_cast<double>(stripped_bytes.size()) / (1 << 20);
  const std::string stripped_sha = kelpo::crypto::SHA256Hex(stripped_bytes);
  server.SetAgentBinary(kStrippedVersion, stripped_sha, std::move(stripped_bytes));
  const std::string pid_file = tmp.Join("new-agent.pid");
  const std::string body = tmp.Write(
      "restart-body", restartBody(cp->AgentArgs(), pid_file, tmp.Join("new-agent.log")), 0755);
  tmp.Write("standin-bin/systemctl", restartStandIn(body), 0755);
  const size_t before = registers(server.Events());
  const auto dispatched = Clock::now();
  const std::string id = server.Dispatch(
      "agent-self-update", {{"target_version", kStrippedVersion}, {"sha256", stripped_sha}});
  // Reaped here, the old agent is gone for the stand-in's wait.
  const int old_status = agent.WaitExit(kTimeout);
  const bool restarted = server.WaitFor(
      [before](const std::vector<devcp::Event>& events) { return registers(events) > before; },
      kTimeout);
  const auto events = server.Events();
  const auto verified = lineTime(events, id, "SHA-256 verified");
  const auto installed = lineTime(events, id, "new binary installed");
  // The new process tells itself by the digest of its executable.
  std::optional<Clock::time_point> new_register;
  for (const auto& e : events) {
    if (e.kind == devcp::Event::Kind::kRegister && e.agent_sha256 == stripped_sha) {
      new_register = e.time;
      break;
    }
  }
  if (const long pid = std::atol(kelpo::bench::ReadFile(pid_file).c_str()); pid > 0) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
  if (!restarted || !verified || !installed || !new_register) {
    std::fprintf(stderr,
                 "the update with a restart did not reach the new Register (old agent: %d)\n",
                 old_status);
    for (const auto& e : events) {
      if (e.task_id == id) std::fprintf(stderr, "  %s\n", e.Line().c_str());
    }
    std::fprintf(stderr, "--- new agent\n%s---\n",
                 kelpo::bench::ReadFile(tmp.Join("new-agent.log")).c_str());
    return 1;
  }
  auto since = [&](Clock::time_point t) {
    return std::chrono::duration<double>(t - dispatched).count();
  };

  auto field = [](const std::vector<BareFetch>& v, double BareFetch::*m) {
    std::vector<double> out;
    for (const auto& f : v) out.push_back(f.*m);
    return median(out);
  };
  const double growth = median(growth_mib);
  const double bare_mibps = field(bare, &BareFetch::mibps);
  const double fixed_mibps = field(bare_fixed, &BareFetch::mibps);
  const double ratio = median(agent_mibps) / bare_mibps;
  std::printf("median idle RSS of the agent: %.1f MiB\n", median(idle_mib));
  std::printf("median peak RSS growth during the download: %.2f MiB (goal: at most %.1f) %s\n",
              growth, kGoalPeakMiB, growth <= kGoalPeakMiB ? "met" : "NOT MET");
  std::printf(
      "median peak RSS of the bare client after two downloads: %.1f MiB with gRPC's flow "
      "control, %.1f MiB with the agent's window\n",
      field(bare, &BareFetch::peak_mib), field(bare_fixed, &BareFetch::peak_mib));
  std::printf(
      "median throughput: agent %.1f MiB/s, bare client %.1f MiB/s, bare client with the "
      "agent's window %.1f MiB/s\n",
      median(agent_mibps), bare_mibps, fixed_mibps);
  std::printf(
      "median CPU per download: agent %.3f s, control plane during it %.3f s; bare client "
      "%.3f s, with the agent's window %.3f s\n",
      median(agent_cpu), median(server_cpu), field(bare, &BareFetch::cpu_seconds),
      field(bare_fixed, &BareFetch::cpu_seconds));
  const double fixed_ratio = median(agent_mibps) / fixed_mibps;
  std::printf(
      "throughput ratio agent / bare with the agent's window: %.3f (goal: at least %.1f) %s\n",
      fixed_ratio, kGoalRatio, fixed_ratio >= kGoalRatio ? "met" : "NOT MET");
  std::printf("throughput ratio agent / bare: %.3f\n", ratio);
  // No client that keeps the agent's window can beat this: the part of the goal that the
  // window alone uses up.
  std::printf("throughput ratio bare with the agent's window / bare: %.3f\n",
              fixed_mibps / bare_mibps);
  std::printf(
      "update with restart (stripped executable, %.1f MiB): verified after %.3f s, installed "
      "after %.3f s, new process's Register after %.3f s\n",
      stripped_mib, since(*verified), since(*installed), since(*new_register));
  return 0;
}

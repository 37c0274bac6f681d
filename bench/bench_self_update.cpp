// Self-update download: the real kelpo-agent fetches and verifies a large executable
// from the development control plane (agent service in this process, on 127.0.0.1,
// mutual TLS) through agent-self-update, round after round, beside bare_grpc_client
// reading the same stream. Printed per round and as medians: the agent's resident
// memory at rest before the task and its peak during it, and the download throughput
// of each, the agent's from its announcement line to "SHA-256 verified" (a new
// channel, the download written to disk and hashed, the file flushed) and the bare
// client's from its new channel to the stream's end.
//
// The agent installs into /usr/local/bin, so it runs in a mount namespace of its own
// with a temporary directory mounted there, and with a stand-in systemctl first on its
// PATH: the machine's own files and services are never touched. That needs root.
//
// usage: bench_self_update [--mib N] [--rounds N]
//   --mib     size of the executable in MiB (default 64)
//   --rounds  downloads by each client (default 5)
#include <fmt/format.h>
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
constexpr auto kTimeout = std::chrono::seconds(120);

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
  tmp.Write("stub-bin/systemctl", "#!/bin/sh\nexit 0\n", 0755);
  const char* path = std::getenv("PATH");
  const std::string agent_path =
      "PATH=" + tmp.Join("stub-bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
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
      "--addr", cp->Addr(), "--cert", tmp.Write("bare/cert.pem", cp->PKI().Client().CertPEM),
      "--key", tmp.Write("bare/key.pem", cp->PKI().Client().KeyPEM), "--ca",
      tmp.Write("bare/ca.pem", cp->PKI().CAPEM()), "--fetch", kVersion, "--sha256", sha,
      // The first fetch of a new process also starts gRPC; the second is the one
      // compared, as the agent fetches in a process where gRPC already runs.
      "--rounds", "2"};

  std::printf("%ld MiB executable, %ld rounds\n", mib, rounds);
  std::vector<double> idle_mib, growth_mib, agent_mibps, bare_mibps;
  for (long r = 1; r <= rounds; ++r) {
    const long idle_kb = kelpo::bench::StatusField(agent.Pid(), "VmRSS").value_or(0);
    if (!kelpo::bench::ResetPeakRSS(agent.Pid())) {
      std::fprintf(stderr, "cannot reset the agent's peak RSS\n");
      return 1;
    }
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
    auto bare = ChildProcess::Run(KELPO_BARE_CLIENT_BIN, bare_args);
    std::vector<std::string> lines = kelpo::core::SplitLines(bare.out);
    double bare_seconds = 0;
    size_t bare_bytes = 0;
    if (bare.status != 0 || lines.empty() ||
        std::sscanf(lines.back().c_str(), "bytes=%zu seconds=%lf", &bare_bytes, &bare_seconds) !=
            2 ||
        bare_seconds <= 0) {
      std::fprintf(stderr, "round %ld: bare_grpc_client failed:\n%s", r, bare.err.c_str());
      return 1;
    }
    bare_mibps.push_back(static_cast<double>(bare_bytes) / (1 << 20) / bare_seconds);
    std::printf(
        "  round %ld: agent idle RSS %6.1f MiB, peak %6.1f MiB (+%.2f MiB), %7.1f MiB/s; "
        "bare client %7.1f MiB/s\n",
        r, kelpo::bench::MiB(idle_kb), kelpo::bench::MiB(peak_kb), growth_mib.back(),
        agent_mibps.back(), bare_mibps.back());
  }

  agent.Kill();

  const double growth = median(growth_mib);
  const double ratio = median(agent_mibps) / median(bare_mibps);
  std::printf("median idle RSS of the agent: %.1f MiB\n", median(idle_mib));
  std::printf("median peak RSS growth during the download: %.2f MiB (goal: at most %.1f) %s\n",
              growth, kGoalPeakMiB, growth <= kGoalPeakMiB ? "met" : "NOT MET");
  std::printf("median throughput: agent %.1f MiB/s, bare client %.1f MiB/s\n", median(agent_mibps),
              median(bare_mibps));
  std::printf("throughput ratio agent / bare: %.3f (goal: at least %.1f) %s\n", ratio, kGoalRatio,
              ratio >= kGoalRatio ? "met" : "NOT MET");
  return 0;
}

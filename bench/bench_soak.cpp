// Memory of a long connection: the real kelpo-agent executable enrolls against the
// development enrollment endpoint in this process, then connects to an AgentService
// written with Python grpcio (bench/soak_server.py, a child process on an ephemeral
// port of 127.0.0.1) and sends heartbeats every millisecond. Its RSS is read once
// the warm-up heartbeats have arrived and again once the server has counted the
// measured ones, with samples on the way.
//
// By default the server reads the stream and sends nothing back, not even response
// headers: the connection on which the agent once kept every message it had sent.
// --answer-register makes it answer the Register, as the development control plane
// does.
//
// usage: bench_soak [--heartbeats N] [--warmup N] [--interval DURATION]
//                   [--answer-register] [--python PATH]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/dev_control_plane.h"
#include "bench/process.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace {

using kelpo::testing::ChildProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr char kToken[] = "bench-soak-token";
constexpr double kGoalGrowthMiB = 1.0;
constexpr int kSamples = 10;
constexpr auto kStartTimeout = std::chrono::seconds(30);
// The count must move within this; a stalled connection ends the run.
constexpr auto kStallTimeout = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(100);

// ServerStatus is the soak server's status file: "key=value" lines.
struct ServerStatus {
  long port = 0;
  long registrations = 0;
  long heartbeats = 0;
};

std::optional<ServerStatus> readStatus(const std::string& path) {
  std::istringstream in(kelpo::bench::ReadFile(path));
  std::map<std::string, long> kv;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = std::atol(line.c_str() + eq + 1);
  }
  if (!kv.contains("port")) return std::nullopt;
  return ServerStatus{kv["port"], kv["registrations"], kv["heartbeats"]};
}

void showLog(const char* name, const std::unique_ptr<ChildProcess>& child) {
  if (child) std::fprintf(stderr, "--- %s standard error\n%s---\n", name, child->Stderr().c_str());
}

// Children: the soak server and the agent, ended on every way out (the agent first).
struct Children {
  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<ChildProcess> agent;
};

// waitStatus polls the status file until done holds (true), a child ends, or the
// heartbeat count stays still for kStallTimeout (false).
template <typename Pred>
bool waitStatus(const std::string& path, const Children& children, Pred done) {
  long last = -1;
  auto moved = SteadyClock::now();
  for (;;) {
    std::optional<ServerStatus> st = readStatus(path);
    if (st && done(*st)) return true;
    if (!children.server->Running() || (children.agent && !children.agent->Running())) {
      return false;
    }
    long count = st ? st->heartbeats : -1;
    if (count != last) {
      last = count;
      moved = SteadyClock::now();
    } else if (SteadyClock::now() - moved > (st ? kStallTimeout : kStartTimeout)) {
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long heartbeats = 100'000;
  long warmup = 1'000;
  std::string interval = "1ms";
  bool answer_register = false;
  std::string python = "/usr/bin/python3";  // Debian's, with python3-grpcio
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--heartbeats") == 0 && i + 1 < argc) {
      heartbeats = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) {
      warmup = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--interval") == 0 && i + 1 < argc) {
      interval = argv[++i];
    } else if (std::strcmp(argv[i], "--answer-register") == 0) {
      answer_register = true;
    } else if (std::strcmp(argv[i], "--python") == 0 && i + 1 < argc) {
      python = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_soak [--heartbeats N] [--warmup N] [--interval DURATION] "
                   "[--answer-register] [--python PATH]\n");
      return 2;
    }
  }
  if (heartbeats <= 0 || warmup < 0) {
    std::fprintf(stderr, "--heartbeats must be positive and --warmup not negative\n");
    return 2;
  }

  kelpo::testing::TempDir tmp;
  const std::string& dir = tmp.Path();
  // The agent service is the soak server's: only enrollment and the PKI come from here.
  kelpo::bench::DevControlPlaneOptions options;
  options.tokens = {kToken};
  options.agent_servers = 0;
  auto cp = kelpo::bench::DevControlPlane::Start(dir, std::move(options));
  if (!cp) return 1;
  const std::string cert = dir + "/server.pem", key = dir + "/server-key.pem";
  if (!cp->WriteServerFiles(cert, key)) return 1;

  Children children;
  const std::string status = dir + "/status";
  // Long enough for the run at a tenth of the asked rate; it ends with us anyway.
  const long lifetime = 300 + (warmup + heartbeats) / 100;
  std::vector<std::string> server_args{KELPO_SOAK_SERVER,
                                       "--cert",
                                       cert,
                                       "--key",
                                       key,
                                       "--ca",
                                       cp->CAFile(),
                                       "--status",
                                       status,
                                       "--lifetime",
                                       std::to_string(lifetime)};
  if (answer_register) server_args.push_back("--answer-register");
  children.server = std::make_unique<ChildProcess>(python, server_args);
  if (!children.server->Started() ||
      !waitStatus(status, children, [](const ServerStatus& s) { return s.port > 0; })) {
    std::fprintf(stderr, "the soak server did not start (is python3-grpcio installed?)\n");
    showLog("soak server", children.server);
    return 1;
  }
  const long port = readStatus(status)->port;

  std::vector<std::string> agent_args = cp->AgentArgs(fmt::format("127.0.0.1:{}", port));
  agent_args.insert(agent_args.end(), {"--heartbeat-interval", interval});
  children.agent = std::make_unique<ChildProcess>(KELPO_AGENT_BIN, agent_args);
  if (!children.agent->Started() || !waitStatus(status, children, [warmup](const ServerStatus& s) {
        return s.registrations >= 1 && s.heartbeats >= warmup;
      })) {
    std::fprintf(stderr, "kelpo-agent did not register and send %ld heartbeats\n", warmup);
    showLog("kelpo-agent", children.agent);
    showLog("soak server", children.server);
    return 1;
  }

  std::optional<ServerStatus> start = readStatus(status);
  const pid_t agent = children.agent->Pid();
  std::optional<long> before = kelpo::bench::StatusField(agent, "VmRSS");
  auto t0 = SteadyClock::now();
  std::printf("server %s; agent registered, %ld heartbeats of warm-up, RSS %.1f MiB\n",
              answer_register ? "answers Register" : "sends nothing on the stream",
              start->heartbeats, kelpo::bench::MiB(before.value_or(0)));
  std::printf("%12s %10s %10s\n", "heartbeats", "seconds", "RSS MiB");
  std::fflush(stdout);

  const long target = start->heartbeats + heartbeats;
  for (int i = 1; i <= kSamples; ++i) {
    const long mark = start->heartbeats + heartbeats * i / kSamples;
    if (!waitStatus(status, children,
                    [mark](const ServerStatus& s) { return s.heartbeats >= mark; })) {
      std::fprintf(stderr, "the heartbeats stopped before %ld were counted\n", mark);
      showLog("kelpo-agent", children.agent);
      showLog("soak server", children.server);
      return 1;
    }
    std::optional<ServerStatus> now = readStatus(status);
    std::printf("%12ld %10.1f %10.1f\n", now->heartbeats - start->heartbeats,
                std::chrono::duration<double>(SteadyClock::now() - t0).count(),
                kelpo::bench::MiB(kelpo::bench::StatusField(agent, "VmRSS").value_or(0)));
    std::fflush(stdout);
  }
  std::optional<long> after = kelpo::bench::StatusField(agent, "VmRSS");
  std::optional<ServerStatus> end = readStatus(status);
  double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (!before || !after || !end || end->heartbeats < target) {
    std::fprintf(stderr, "the agent's figures could not be read\n");
    return 1;
  }

  const long counted = end->heartbeats - start->heartbeats;
  const double growth_mib = kelpo::bench::MiB(*after - *before);
  std::printf("%ld heartbeats in %.1f s (%.0f per second), one connection: %s\n", counted, seconds,
              static_cast<double>(counted) / seconds,
              end->registrations == start->registrations ? "yes" : "NO, the agent reconnected");
  std::printf(
      "agent RSS before %.1f MiB, after %.1f MiB: growth %.2f MiB, %.0f bytes per heartbeat\n",
      kelpo::bench::MiB(*before), kelpo::bench::MiB(*after), growth_mib,
      static_cast<double>(*after - *before) * 1024.0 / static_cast<double>(counted));
  std::printf("growth at most %.0f MiB: %s\n", kGoalGrowthMiB,
              growth_mib <= kGoalGrowthMiB ? "met" : "NOT MET");
  return 0;
}

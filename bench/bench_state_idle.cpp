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
//   --settle  how long the agent runs before the measurement starts, so that priming
//             is over (default 90)
//   --ticks   unforced collections measured per domain (default 5)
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

#include "bench/dev_pki.h"
#include "cmd/kelpo-devcp/agent_server.h"
#include "cmd/kelpo-devcp/enroll_endpoint.h"
#include "internal/agent/app/app.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace {

namespace devcp = kelpo::devcp;
using kelpo::testing::ChildProcess;
using Steady = std::chrono::steady_clock;

constexpr double kGoalSecondsPerHour = 7.2;
constexpr double kTicksPerHour = 60;
constexpr char kToken[] = "bench-state-idle-token";

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// The CPU this process and its reaped children have used, in seconds.
double processCPU() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
         seconds(children.ru_stime);
}

// The CPU of another process and of its reaped children, in seconds, from
// /proc/PID/stat.
std::optional<double> processCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // utime, stime, cutime, cstime are fields 14 to 17 of the line, 12 to 15 here.
  if (f.size() < 16) return std::nullopt;
  double ticks = 0;
  for (int i = 11; i <= 14; ++i) ticks += std::strtod(f[i].c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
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
    double start = processCPU();
    for (int i = 0; i < ticks; ++i) manager.Collect(ctx, domain, false, nullptr);
    double per = (processCPU() - start) / ticks;
    total += per * kTicksPerHour;
    std::printf("  %-8s %8.1f ms CPU per tick   %6.2f CPU s per hour\n", domain.c_str(), per * 1e3,
                per * kTicksPerHour);
  }
  std::printf("  %-8s %29s %6.2f CPU s per hour\n", "all", "", total);
  // What the apt domain would cost without keeping its document for unchanged inputs.
  double start = processCPU();
  manager.RequestReport(ctx, {"apt"}, nullptr);
  double forced = processCPU() - start;
  std::printf("  apt forced (probe always run): %.1f ms CPU, %.2f CPU s per hour at one a minute\n",
              forced * 1e3, forced * kTicksPerHour);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long period = 600;
  long settle = 90;
  int ticks = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--period") == 0 && i + 1 < argc) {
      period = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
      settle = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--ticks") == 0 && i + 1 < argc) {
      ticks = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_state_idle [--period S] [--settle S] [--ticks N]\n");
      return 2;
    }
  }

  perDomain(ticks > 0 ? ticks : 1);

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
  auto server = devcp::AgentServer::Start(pki->ServerTls(), options);
  if (!server) {
    std::fprintf(stderr, "agent service: %s\n", server.error().Message().c_str());
    return 1;
  }
  ChildProcess agent(KELPO_AGENT_BIN,
                     {"--data-dir", dir + "/agent", "--enroll-url", enroll.URL(), "--grpc-addr",
                      fmt::format("127.0.0.1:{}", (*server)->Port()), "--server-name", "localhost",
                      "--pairing-token", kToken, "--enroll-ca-file", dir + "/ca/ca.pem"});
  bool registered = (*server)->WaitFor(
      [](const std::vector<devcp::Event>& events) {
        for (const auto& e : events) {
          if (e.kind == devcp::Event::Kind::kRegister) return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  if (!registered) {
    std::fprintf(stderr, "kelpo-agent did not register\n%s", agent.Stderr().c_str());
    return 1;
  }
  std::printf("agent connected; settling for %lds, then measuring for %lds\n", settle, period);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  auto before = processCPU(agent.Pid());
  const auto start = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(period));
  auto after = processCPU(agent.Pid());
  const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  if (!agent.Running() || !before || !after) {
    std::fprintf(stderr, "the agent ended early or its CPU could not be read\n%s",
                 agent.Stderr().c_str());
    return 1;
  }
  size_t reports = 0;
  for (const auto& e : (*server)->Events()) reports += e.kind == devcp::Event::Kind::kStateReport;
  const double per_hour = (*after - *before) * 3600 / elapsed;
  std::printf(
      "idle agent: %.2f CPU s over %.0f s = %.2f CPU s per hour (%.3f%% of one core; goal at "
      "most %.1f: %s); %zu state reports pushed since the start\n",
      *after - *before, elapsed, per_hour, per_hour / 36, kGoalSecondsPerHour,
      per_hour <= kGoalSecondsPerHour ? "met" : "NOT MET", reports);
  agent.Kill();
  return 0;
}

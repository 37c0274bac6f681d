// Change to report: the time from adding a disk to the kernel to the storage StateReport
// that lists it arriving at the development control plane, with the real kelpo-agent
// connected to it. The disk is a zram disk (/sys/class/zram-control/hot_add) where the
// kernel allows it, else a new loop device with an image attached, which the agent's
// lsblk (a stand-in first on its PATH) shows as a disk. The kernel's uevent reaches the
// agent's block-device source, the debouncer waits for its quiet period, the storage
// producer runs lsblk, and the report crosses the mutual-TLS stream. Each disk is
// removed again before the next round. Goal: median at most the debounce period plus
// 100 ms. Needs root.
//
// usage: bench_state_change [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/dev_control_plane.h"
#include "internal/testing/child_process.h"
#include "internal/testing/hotplug_disk.h"
#include "internal/testing/temp_dir.h"

namespace {

namespace devcp = kelpo::devcp;
using kelpo::testing::ChildProcess;
using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

constexpr auto kDebounce = 500ms;
constexpr auto kGoal = kDebounce + 100ms;
constexpr auto kWait = 30s;
constexpr char kToken[] = "bench-state-change-token";
// Whether a storage report's payload lists the disk by its kernel name.
bool lists(const devcp::Event& e, const std::string& name) {
  return e.payload_json.find("\"kernel_name\":\"" + name + "\"") != std::string::npos;
}

// Waits for the first storage report after `from` (an index into the events) for which
// want(report) holds; gives its index.
std::optional<size_t> waitReport(const devcp::AgentServer& server, size_t from,
                                 const std::function<bool(const devcp::Event&)>& want) {
  std::optional<size_t> found;
  server.WaitFor(
      [&](const std::vector<devcp::Event>& events) {
        for (size_t i = from; i < events.size(); ++i) {
          const auto& e = events[i];
          if (e.kind == devcp::Event::Kind::kStateReport && e.domain == "storage" && want(e)) {
            found = i;
            return true;
          }
        }
        return false;
      },
      kWait);
  return found;
}

double millis(Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_state_change [--rounds N]\n");
      return 2;
    }
  }
  kelpo::testing::TempDir tmp;
  {
    kelpo::testing::HotplugDisk probe(tmp.Path());
    if (probe.Name().empty() || !probe.Remove()) {
      std::fprintf(stderr, "no disk can be added here: %s\n", probe.Error().c_str());
      return 1;
    }
  }
  auto path = kelpo::testing::WriteLsblkShowingLoopsAsDisks(tmp.Join("standin-bin"));
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().Message().c_str());
    return 1;
  }
  auto cp = kelpo::bench::DevControlPlane::Start(tmp.Path(), kToken);
  if (!cp) return 1;
  devcp::AgentServer& server = cp->Server();
  ChildProcess agent(KELPO_AGENT_BIN, cp->AgentArgs(),
                     kelpo::testing::ChildOptions{.env = {*path}});
  // The sources start once priming is over; a heartbeat carrying the storage digest
  // says it is.
  bool primed = cp->WaitForEvent(
      [](const devcp::Event& e) {
        return e.kind == devcp::Event::Kind::kHeartbeat && e.digests.contains("storage") &&
               e.digests.contains("facts");
      },
      120s);
  if (!primed) {
    std::fprintf(stderr, "the agent never reported primed digests\n%s", agent.Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);  // the sources open their sockets

  std::vector<double> latencies;
  for (int r = 0; r < rounds; ++r) {
    const size_t from = server.Events().size();
    const auto added_at = Wall::now();
    kelpo::testing::HotplugDisk disk(tmp.Path());
    const std::string name = disk.Name();
    if (name.empty()) {
      std::fprintf(stderr, "adding a disk failed: %s\n", disk.Error().c_str());
      return 1;
    }
    auto added = waitReport(server, from, [&](const devcp::Event& e) { return lists(e, name); });
    const size_t mid = server.Events().size();
    bool removed_ok = disk.Remove();
    auto removed = waitReport(server, mid, [&](const devcp::Event& e) { return !lists(e, name); });
    if (!added || !removed_ok || !removed) {
      std::fprintf(stderr, "round %d: %s\n", r + 1,
                   !added ? "no report listed the new disk"
                          : (!removed_ok ? disk.Error().c_str() : "no report after the removal"));
      return 1;
    }
    const double ms = millis(server.Events()[*added].time - added_at);
    latencies.push_back(ms);
    std::printf("round %2d: %s reported after %.0f ms\n", r + 1, name.c_str(), ms);
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);  // quiet before the next round
  }
  std::sort(latencies.begin(), latencies.end());
  const double median =
      latencies.size() % 2 == 1
          ? latencies[latencies.size() / 2]
          : (latencies[latencies.size() / 2 - 1] + latencies[latencies.size() / 2]) / 2;
  std::printf(
      "disk added to StateReport: median %.0f ms, best %.0f ms, worst %.0f ms over %zu rounds "
      "(goal: median at most %lld ms: %s)\n",
      median, latencies.front(), latencies.back(), latencies.size(),
      static_cast<long long>(std::chrono::milliseconds(kGoal).count()),
      median <= millis(kGoal) ? "met" : "NOT MET");
  agent.Kill();
  return 0;
}

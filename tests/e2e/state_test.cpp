// State reporting of the real agent: the documents the agent service asks for, their
// digests as the agent service sees them in reports and heartbeats, and the reports a
// disk added to and removed from the kernel makes the agent push.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "internal/core/text.h"
#include "internal/testing/hotplug_disk.h"
#include "internal/testing/process_tree.h"
#include "pkg/nodestate/apt.h"
#include "pkg/nodestate/storage.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

// How long apt's inventory may take on a loaded machine.
constexpr std::chrono::milliseconds kAptWait = 120s;

// Waits until pred holds or timeout passes; true when it held.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class StateTest : public ControlPlaneTest {
 protected:
  // Starts the agent with the environment additions and extra arguments and waits for
  // its Register.
  void startAgent(const std::vector<std::string>& env = {},
                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--pairing-token", kToken, "--heartbeat-interval", "1s"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = StartAgent(args, env);
    ASSERT_TRUE(WaitForRegisters(1)) << "the agent never registered";
  }

  void TearDown() override {
    StopAgent(agent_.get());
    ControlPlaneTest::TearDown();
  }

  // The state reports received so far for one domain.
  Events reportsOf(const std::string& domain) const {
    Events out;
    for (const auto& e : OfKind(server_->Events(), Event::Kind::kStateReport)) {
      if (e.domain == domain) out.push_back(e);
    }
    return out;
  }

  // Waits for the n-th report of the domain and gives it.
  std::optional<Event> waitForReport(const std::string& domain, size_t n = 1,
                                     std::chrono::milliseconds timeout = kWait) const {
    bool arrived = server_->WaitFor(
        [&](const Events& events) {
          size_t seen = 0;
          for (const auto& e : events) {
            seen += e.kind == Event::Kind::kStateReport && e.domain == domain;
          }
          return seen >= n;
        },
        timeout);
    if (!arrived) return std::nullopt;
    return reportsOf(domain).at(n - 1);
  }

  // Waits for a heartbeat carrying this digest for the domain.
  bool heartbeatCarries(const std::string& domain, const std::string& digest) const {
    return WaitForCount(1, [&](const Event& e) {
      auto it = e.digests.find(domain);
      return e.kind == Event::Kind::kHeartbeat && it != e.digests.end() && it->second == digest;
    });
  }

  // Waits until the agent has primed every domain that can be collected here (the
  // facts domain is primed last), so that its change sources are running.
  // The apt inventory is part of the prime and takes seconds of CPU on a busy machine.
  bool waitPrimed() const {
    bool primed = WaitForCount(
        1,
        [](const Event& e) {
          return e.kind == Event::Kind::kHeartbeat && e.digests.contains("facts");
        },
        kAptWait);
    std::this_thread::sleep_for(1s);  // the sources open their sockets
    return primed;
  }

  std::unique_ptr<ChildProcess> agent_;
};

bool lists(const Event& report, const std::string& disk) {
  return report.payload_json.find("\"kernel_name\":\"" + disk + "\"") != std::string::npos;
}

TEST_F(StateTest, RequestedDomainsAreReportedWithTheirDigestsAndUnknownOnesIgnored) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  server_->RequestStateReport({"storage", "apt", "no-such-domain"});
  // The inventory takes apt some seconds of CPU, and here it runs twice at once: the
  // agent primes its digests while it answers.
  auto apt = waitForReport("apt", 1, kAptWait);
  ASSERT_TRUE(apt) << "no apt report";
  auto storage = waitForReport("storage");
  ASSERT_TRUE(storage) << "no storage report";

  // Each digest is the one the document's own digest view gives, and the one the
  // heartbeats carry from then on.
  auto apt_doc = nodestate::AptState::FromJSON(apt->payload_json);
  ASSERT_TRUE(apt_doc.has_value()) << apt_doc.error().Message();
  EXPECT_FALSE(apt_doc->Packages.empty()) << "this machine has packages";
  EXPECT_EQ(apt->digest, apt_doc->Digest());
  EXPECT_EQ(*apt_doc->Payload(), apt->payload_json);
  EXPECT_TRUE(heartbeatCarries("apt", apt->digest));

  auto storage_doc = nodestate::StorageState::FromJSON(storage->payload_json);
  ASSERT_TRUE(storage_doc.has_value()) << storage_doc.error().Message();
  EXPECT_FALSE(storage_doc->Devices.empty()) << "this machine has a disk";
  EXPECT_EQ(storage->digest, storage_doc->Digest());
  EXPECT_EQ(*storage_doc->Payload(), storage->payload_json);

  EXPECT_TRUE(reportsOf("no-such-domain").empty());
}

TEST_F(StateTest, AddingAndRemovingADiskPushesStorageReports) {
  {
    // Whether the kernel lets a disk be added here, asked before the agent runs.
    testing::HotplugDisk probe(tmp_.Path());
    if (probe.Name().empty()) GTEST_SKIP() << "no disk can be added here: " << probe.Error();
    ASSERT_TRUE(probe.Remove()) << probe.Error();
  }
  // Where the disk is a loop device, the agent's lsblk shows it as the disk it stands
  // for.
  auto path = testing::WriteLsblkShowingLoopsAsDisks(tmp_.Join("standin-bin"));
  ASSERT_TRUE(path) << path.error().Message();
  ASSERT_NO_FATAL_FAILURE(startAgent({*path}));
  ASSERT_TRUE(waitPrimed()) << "the agent never primed its digests";

  // Nothing else pushes storage reports here but a change: the safety tick comes a
  // minute after the start, so a report within seconds is the uevent's.

  const size_t before_add = server_->Events().size();
  const auto added_at = std::chrono::system_clock::now();
  testing::HotplugDisk disk(tmp_.Path());
  ASSERT_FALSE(disk.Name().empty()) << disk.Error();
  auto listed = [&](size_t from, bool want) {
    return server_->WaitFor(
        [&](const Events& events) {
          for (size_t i = from; i < events.size(); ++i) {
            if (events[i].kind == Event::Kind::kStateReport && events[i].domain == "storage" &&
                lists(events[i], disk.Name()) == want) {
              return true;
            }
          }
          return false;
        },
        10s);
  };
  ASSERT_TRUE(listed(before_add, true)) << "no storage report listed " << disk.Name();
  auto report = reportsOf("storage").back();
  std::printf(
      "%s listed %lld ms after it was added\n", disk.Name().c_str(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(report.time - added_at).count()));
  auto doc = nodestate::StorageState::FromJSON(report.payload_json);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(report.digest, doc->Digest());

  const size_t before_remove = server_->Events().size();
  ASSERT_TRUE(disk.Remove()) << disk.Error();
  EXPECT_TRUE(listed(before_remove, false)) << "no storage report after removing " << disk.Name();
}

TEST_F(StateTest, AHungProducerTimesOutHoldingBackNoOtherDomainAndLeavingNothingBehind) {
  // An lsblk that never ends while the marker exists, with a helper of its own as a
  // script's would have: only ending its process group ends both. Without the marker
  // it is the real one, so that the collections that block uevents of other tests
  // start on this machine end as they would.
  const std::string marker = tmp_.Join("lsblk-hangs");
  tmp_.Write("lsblk-hangs", "", 0644);
  const char* real_lsblk = ::access("/usr/bin/lsblk", X_OK) == 0 ? "/usr/bin/lsblk" : "/bin/lsblk";
  tmp_.Write("standin-bin/lsblk",
             fmt::format("#!/bin/sh\nif [ -e '{}' ]; then sleep 1000; fi\nexec {} \"$@\"\n", marker,
                         real_lsblk),
             0755);
  const char* path = std::getenv("PATH");
  const std::string real_path = path ? path : "/usr/bin:/bin";
  ASSERT_NO_FATAL_FAILURE(startAgent({"PATH=" + tmp_.Join("standin-bin") + ":" + real_path},
                                     {"--state-collect-timeout", "6s"}));
  const pid_t pid = agent_->Pid();
  auto timeouts = [&] {
    int n = 0;
    for (const LogRecord& r : agent_->Records()) {
      n += r.Msg() == "state: collect timed out" && r.Get("domain") == "storage";
    }
    return n;
  };
  auto descendants = [&] { return core::Join(testing::Descendants(pid), ", "); };
  auto lsblks = [&] {
    int n = 0;
    for (const std::string& p : testing::Descendants(pid)) n += p.ends_with(" lsblk");
    return n;
  };
  // Priming collects one domain after another: storage timed out before the others.
  ASSERT_TRUE(waitPrimed()) << "the agent never primed its digests";
  ASSERT_GE(timeouts(), 1) << agent_->Stderr();
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return descendants().empty(); }))
      << "left running after priming: " << descendants();
  const int threads = testing::ThreadCount(pid);
  ASSERT_GT(threads, 0);

  tmp_.Write("lsblk-hangs", "", 0644);
  const int timeouts_before = timeouts();
  const size_t from = server_->Events().size();
  constexpr int kRequests = 3;
  for (int i = 0; i < kRequests; ++i) server_->RequestStateReport({"storage", "overlay", "facts"});
  auto reported = [&](const std::string& domain) {
    return server_->WaitFor(
        [&](const Events& events) {
          int n = 0;
          for (size_t i = from; i < events.size(); ++i) {
            n += events[i].kind == Event::Kind::kStateReport && events[i].domain == domain;
          }
          return n >= kRequests;
        },
        kWait);
  };
  // The others of every request are reported while storage still hangs.
  EXPECT_TRUE(reported("overlay")) << "overlay was not reported for every request";
  EXPECT_TRUE(reported("facts")) << "facts was not reported for every request";
  EXPECT_EQ(timeouts(), timeouts_before)
      << "the other domains were reported only after the deadline";
  // The requests (and any change another test's disk made meanwhile) share one
  // collection of storage; its lsblk may still be starting on a busy machine.
  EXPECT_TRUE(eventually([&] { return lsblks() == 1; })) << descendants();
  EXPECT_EQ(lsblks(), 1) << descendants();

  ASSERT_TRUE(eventually([&] { return timeouts() > timeouts_before; }))
      << "storage never timed out";
  const Events events = server_->Events();
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return descendants().empty(); }))
      << "left running after the time-out: " << descendants();
  EXPECT_TRUE(eventually([&] { return testing::ThreadCount(pid) <= threads; }))
      << testing::ThreadCount(pid) << " threads, " << threads << " before the requests";
  for (size_t i = from; i < events.size(); ++i) {
    const Event& e = events[i];
    EXPECT_FALSE(e.kind == Event::Kind::kStateReport && e.domain == "storage")
        << "a storage report without a storage document";
  }
}

}  // namespace
}  // namespace kelpo::e2e

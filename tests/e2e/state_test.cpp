// State reporting of the real agent: the documents the agent service asks for, their
// digests as the agent service sees them in reports and heartbeats, and the reports a
// disk added to and removed from the kernel makes the agent push.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "pkg/nodestate/apt.h"
#include "pkg/nodestate/storage.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

// How long apt's inventory may take on a loaded machine.
constexpr std::chrono::milliseconds kAptWait = 120s;

class StateTest : public ControlPlaneTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ControlPlaneTest::SetUp());
    agent_ = StartAgent({"--pairing-token", kToken, "--heartbeat-interval", "1s"});
    ASSERT_TRUE(WaitForRegisters(1)) << "the agent never registered";
  }

  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->WaitExit(kWait), 0);
    }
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

constexpr char kHotAdd[] = "/sys/class/zram-control/hot_add";
constexpr char kHotRemove[] = "/sys/class/zram-control/hot_remove";

// ZramDisk adds a zram disk to the kernel and removes it again, at the latest when
// destroyed.
class ZramDisk {
 public:
  ZramDisk() {
    // Reading hot_add makes a new device and gives its number; a sandbox may refuse it.
    auto added = core::ReadFile(kHotAdd, 64);
    if (!added) {
      error_ = added.error().Message();
      return;
    }
    const std::string n(core::TrimSpace(*added));
    if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit)) name_ = "zram" + n;
    if (name_.empty()) error_ = "hot_add gave " + core::Quote(*added);
  }
  ~ZramDisk() { Remove(); }
  const std::string& Name() const { return name_; }
  // Why no disk was added, when Name is empty.
  const std::string& Error() const { return error_; }
  bool Remove() {
    if (name_.empty() || removed_) return true;
    std::ofstream out(kHotRemove);
    out << name_.substr(4);
    out.flush();
    removed_ = out.good();
    return removed_;
  }

 private:
  std::string name_;
  std::string error_;
  bool removed_ = false;
};

bool lists(const Event& report, const std::string& disk) {
  return report.payload_json.find("\"kernel_name\":\"" + disk + "\"") != std::string::npos;
}

TEST_F(StateTest, RequestedDomainsAreReportedWithTheirDigestsAndUnknownOnesIgnored) {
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

  // The storage report came first: the domains are collected in the order asked.
  const Events reports = OfKind(server_->Events(), Event::Kind::kStateReport);
  auto first_of = [&](const std::string& domain) {
    return std::find_if(reports.begin(), reports.end(),
                        [&](const Event& e) { return e.domain == domain; }) -
           reports.begin();
  };
  EXPECT_LT(first_of("storage"), first_of("apt"));
  EXPECT_TRUE(reportsOf("no-such-domain").empty());
}

TEST_F(StateTest, AddingAndRemovingADiskPushesStorageReports) {
  if (::geteuid() != 0 || ::access(kHotAdd, W_OK) != 0) {
    GTEST_SKIP() << "needs root and " << kHotAdd << " (the zram module)";
  }
  ASSERT_TRUE(waitPrimed()) << "the agent never primed its digests";

  // Nothing else pushes storage reports here but a change: the safety tick comes a
  // minute after the start, so a report within seconds is the uevent's.
  const size_t before_add = server_->Events().size();
  const auto added_at = std::chrono::system_clock::now();
  ZramDisk disk;
  if (disk.Name().empty()) GTEST_SKIP() << "no zram disk from " << kHotAdd << ": " << disk.Error();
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
      "%s listed %lld ms after hot_add\n", disk.Name().c_str(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(report.time - added_at).count()));
  auto doc = nodestate::StorageState::FromJSON(report.payload_json);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(report.digest, doc->Digest());

  const size_t before_remove = server_->Events().size();
  ASSERT_TRUE(disk.Remove());
  EXPECT_TRUE(listed(before_remove, false)) << "no storage report after removing " << disk.Name();
}

}  // namespace
}  // namespace kelpo::e2e

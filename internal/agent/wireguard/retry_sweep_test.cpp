// The retry sweep of the overlay handlers: every command of a clean run fails in turn
// on the first attempt, and the retried run must end where the clean run ends, or
// fail. The node is a small model of the unit, the interface and its peers, with the
// configuration directory a real temporary one.
#include "internal/testing/retry_sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/agent/wireguard/peers.h"
#include "internal/agent/wireguard/provision.h"
#include "internal/agent/wireguard/repair.h"
#include "internal/agent/wireguard/verify.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::wireguard {
namespace {

using kelpo::testing::FakeCall;
using kelpo::testing::FakeReply;
using kelpo::testing::InjectedFailure;
using kelpo::testing::RetrySweep;
using kelpo::testing::ScopedEnv;
using kelpo::testing::SweepMachine;
using kelpo::testing::TempDir;
using ::testing::IsEmpty;

constexpr char kKey[] = "gC9/JuJPNuKIxYGLap8IRVhMDDTd5HQjJGthj57T4lg=";
constexpr char kSpoke[] = "l831JHIakZIGgNGh85CNvL1E1x2/ubE5qyVvnae0uWY=";
constexpr char kOther[] = "TJf0DoKVzF6bVDcNxook8uHRZkVUpbcrPEOu5WHJ+2E=";

// The peers ("PublicKey" to "AllowedIPs") and the address of a wg0.conf text.
struct Parsed {
  std::string address;
  std::map<std::string, std::string> peers;
};
Parsed parse(const std::string& text) {
  Parsed out;
  std::string key;
  for (const auto& raw : core::SplitLines(text)) {
    std::string_view line = core::TrimSpace(raw);
    const size_t eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    const std::string name(line.substr(0, eq)), value(line.substr(eq + 3));
    if (name == "Address") out.address = value;
    if (name == "PublicKey") key = value;
    if (name == "AllowedIPs" && !key.empty()) out.peers[key] = value;
  }
  return out;
}

// WgNode: the unit wg-quick@wg0, the interface wg0 (up through the unit, or outside
// it) with its address and peers, and the files of the configuration directory.
class WgNode : public SweepMachine {
 public:
  WgNode() { dir.Write("wg/wg0.privkey", kKey, 0600); }

  std::string Dir() const { return dir.Join("wg"); }

  // The node as a hub or spoke left it: wg0.conf written and up through the unit; or,
  // with `stray`, up outside it, as an older agent's repair left it.
  void Up(const std::string& conf, bool stray = false) {
    dir.Write("wg/wg0.conf", conf, 0600);
    enabled = iface = true;
    active = !stray;
    load(conf);
  }

  FakeReply Apply(const FakeCall& call, bool fail) override {
    const std::string line = call.Line();
    if (line == "systemctl enable wg-quick@wg0") {
      if (fail) return InjectedFailure();
      enabled = true;
      return {};
    }
    if (line == "systemctl restart wg-quick@wg0") {
      if (active) iface = active = false;  // the stop half happens in any case
      if (fail) return InjectedFailure();
      if (iface) return {.lines = {"wg-quick: `wg0' already exists"}, .exit_status = 1};
      iface = active = true;
      load(readConf());
      return {};
    }
    if (line == "systemctl disable --now wg-quick@wg0") {
      enabled = false;  // disabled, and maybe not yet stopped
      if (fail) return InjectedFailure();
      if (active) iface = active = false;
      return {};
    }
    if (line == "systemctl is-active wg-quick@wg0" || line == "systemctl is-enabled wg-quick@wg0") {
      if (fail) return InjectedFailure();
      const bool yes = line.find("is-active") != std::string::npos ? active : enabled;
      return yes ? FakeReply{{line.find("is-active") != std::string::npos ? "active" : "enabled"}}
                 : FakeReply{.lines = {"inactive"}, .exit_status = 3};
    }
    if (line == "ip -o link show") {
      if (fail) return InjectedFailure();
      FakeReply r{.lines = {"1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536"}};
      if (iface) r.lines.emplace_back("7: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420");
      return r;
    }
    if (line == "wg-quick down wg0" || line == "ip link delete dev wg0") {
      if (fail || !iface) return InjectedFailure();
      iface = false;
      return {};
    }
    if (call.program == "ip" && call.args.size() == 5 && call.args[1] == "replace") {
      if (fail || !iface) return InjectedFailure();
      address = call.args[2];
      return {};
    }
    if (call.program == "wg" && call.args.size() >= 4 && call.args[0] == "set") {
      if (fail || !iface) return InjectedFailure();
      if (call.args[4] == "remove") {
        peers.erase(call.args[3]);
      } else {
        peers[call.args[3]] = call.args[5];
      }
      return {};
    }
    if (line == "wg-quick save wg0") {
      if (!iface) return InjectedFailure();
      // wg-quick writes wg0.conf.tmp, then renames it: a failure can leave the copy.
      const std::string tmp = dir.Join("wg/wg0.conf.tmp");
      if (!core::WriteFileAtomic(tmp, saved(), 0600)) return InjectedFailure();
      if (fail) return InjectedFailure();
      ::rename(tmp.c_str(), dir.Join("wg/wg0.conf").c_str());
      return {};
    }
    if (call.program == "sh" && call.args.size() == 5 && call.args[3] == "wg0") {
      // The strip: its output lands in the sync file, also when it then fails.
      if (!core::WriteFileAtomic(call.args[4], readConf(), 0600)) return InjectedFailure();
      return fail ? InjectedFailure() : FakeReply{};
    }
    if (call.program == "wg" && call.args.size() == 3 && call.args[0] == "syncconf") {
      if (fail || !iface) return InjectedFailure();
      auto text = core::ReadFile(call.args[2]);
      if (!text) return InjectedFailure();
      peers = parse(*text).peers;
      return {};
    }
    return fail ? InjectedFailure() : FakeReply{};
  }

  std::string State() const override {
    std::string out = fmt::format("enabled={} active={} wg0={} address={} peers=", enabled, active,
                                  iface, address);
    for (const auto& [k, v] : peers) out += fmt::format("{}:{} ", k.substr(0, 4), v);
    for (const char* name :
         {"wg0.conf", "wg0.privkey", "wg0.conf.tmp", "wg0.sync.conf", ".wg0.conf.tmp"}) {
      auto text = core::ReadFile(dir.Join(fmt::format("wg/{}", name)));
      out += fmt::format("\n{}: {}", name, text ? *text : "(none)");
    }
    return out;
  }

 private:
  std::string readConf() const {
    auto text = core::ReadFile(dir.Join("wg/wg0.conf"));
    return text ? *text : "";
  }
  void load(const std::string& conf) {
    Parsed p = parse(conf);
    address = p.address;
    peers = p.peers;
  }
  // What wg-quick save writes: the interface section of the file, then the live peers.
  std::string saved() const {
    std::string text = readConf();
    text = text.substr(0, text.find("\n[Peer]"));
    if (!text.ends_with('\n')) text += '\n';
    for (const auto& [k, v] : peers)
      text += fmt::format("\n[Peer]\nPublicKey = {}\nAllowedIPs = {}\n", k, v);
    return text;
  }

  TempDir dir;
  bool enabled = false, active = false, iface = false;
  std::string address;
  std::map<std::string, std::string> peers;
};

const std::string kHubConf = fmt::format(
    "[Interface]\nAddress = 10.10.0.1/24\nListenPort = 51820\nPrivateKey = {}\n\n[Peer]\n"
    "PublicKey = {}\nAllowedIPs = 10.10.0.5/32\n",
    kKey, kSpoke);

struct SweepCase {
  std::string name;
  std::function<void(WgNode&)> setup;
  std::function<core::Result<std::string>(WgNode&, const std::shared_ptr<const system::Commander>&)>
      run;
  // A verification reports a failed probe in its result by design: only the node's
  // state must stay as the clean run leaves it, which is untouched.
  bool read_only = false;
};

template <typename T>
std::function<core::Result<std::string>(WgNode&, const std::shared_ptr<const system::Commander>&)>
runs(task::Params params) {
  return [params](WgNode& node, const std::shared_ptr<const system::Commander>& cmd) {
    T t;
    t.Cmd = cmd;
    t.ConfigDir = node.Dir();
    return t.Run(core::Context::Background(), params, [](std::string_view) {});
  };
}

void hubUp(WgNode& n) { n.Up(kHubConf); }
// A wg0 that an older repair brought up outside the unit.
void strayUp(WgNode& n) { n.Up(kHubConf, true); }

const std::string kHubPeers = fmt::format(
    R"([{{"public_key":"{}","overlay_ip":"10.10.0.5"}},{{"public_key":"{}","overlay_ip":"10.10.0.9"}}])",
    kSpoke, kOther);
const std::string kWorkerPeers = fmt::format(
    R"([{{"public_key":"{}","overlay_ip":"10.10.0.1","endpoint":"198.18.0.1:51820"}}])", kOther);

TEST(RetrySweep, OverlayHandlers) {
  // wg-quick on the search path, so that no run installs the tools.
  TempDir bin;
  bin.Write("wg-quick", "#!/bin/sh\n", 0755);
  ScopedEnv path("PATH", bin.Path());
  const SweepCase cases[] = {
      {"HubOnAFreshNode", {}, runs<Task>({})},
      {"HubOverAStrayInterface", strayUp, runs<Task>({})},
      {"Spoke",
       {},
       runs<SpokeTask>({{"overlay_ip", "10.10.0.5/24"},
                        {"master_public_key", kOther},
                        {"master_endpoint", "198.18.0.1:51820"}})},
      {"AddPeer", hubUp,
       runs<PeerTask>({{"peer_public_key", kOther}, {"peer_overlay_ip", "10.10.0.9"}})},
      {"RemovePeer", hubUp, runs<RemovePeerTask>({{"peer_public_key", kSpoke}})},
      {"Teardown", hubUp, runs<TeardownTask>({})},
      {"TeardownOfAStrayInterface", strayUp, runs<TeardownTask>({})},
      {"RepairHubReapply", hubUp, runs<RepairTask>({{"role", "master"}, {"peers", kHubPeers}})},
      {"RepairHubResync", hubUp,
       runs<RepairTask>({{"mode", "resync-peers"}, {"role", "master"}, {"peers", kHubPeers}})},
      {"RepairRestartOverAStrayInterface", strayUp, runs<RepairTask>({{"mode", "restart"}})},
      {"RepairWorker",
       {},
       runs<RepairTask>({{"overlay_ip", "10.10.0.5/24"}, {"peers", kWorkerPeers}})},
      {"Verify", hubUp, runs<VerifyTask>({{"hub_overlay_ip", "10.10.0.1"}}), true},
  };
  for (const SweepCase& c : cases) {
    auto make = [&c] {
      auto node = std::make_unique<WgNode>();
      if (c.setup) c.setup(*node);
      return node;
    };
    std::function<std::string(const std::string&)> normalize;
    if (c.read_only) normalize = [](const std::string&) { return std::string(); };
    EXPECT_THAT(RetrySweep<WgNode>(make, c.run, normalize), IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace kelpo::wireguard

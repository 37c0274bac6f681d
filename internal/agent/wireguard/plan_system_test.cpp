// Plans of the overlay tasks on a prepared node: the two nodes of an OverlayLab, each a
// network namespace with its own /etc/wireguard, where the tasks run on the real ip,
// wg, wg-quick and wireguard-go. Each plan runs under strace, following every program
// it starts, and must start none that changes the node nor touch a file; then the same
// parameters run for real and do, step by step, what the plan said.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/agent/task/plan.h"
#include "internal/agent/wireguard/peers.h"
#include "internal/agent/wireguard/provision.h"
#include "internal/agent/wireguard/repair.h"
#include "internal/agent/wireguard/verify.h"
#include "internal/agent/wireguard/wireguard.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/overlay_lab.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::wireguard {
namespace {

using kelpo::testing::ApplyingRecorder;
using kelpo::testing::ChildProcess;
using kelpo::testing::OverlayLab;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr size_t kHub = 0;
constexpr size_t kSpoke = 1;

// The programs an overlay plan may start: nsenter, the lab's way into a node (the
// trace shows the program it then starts as a start of its own), and the probes. The
// lab's systemctl writes its call log for every call but a query, which the trace
// shows as a change.
const std::vector<std::string> kReaders = {"nsenter", "ip", "wg", "ping", "getent", "systemctl"};

// StepLines with the removals in their places.
std::vector<std::string> stepLines(const std::vector<task::PlanStep>& steps) {
  std::vector<std::string> lines;
  for (const task::PlanStep& step : steps) {
    if (step.Kind == "remove") {
      lines.push_back("remove " + step.Path);
      continue;
    }
    for (std::string& line : kelpo::testing::StepLines({step})) lines.push_back(std::move(line));
  }
  return lines;
}

std::string tail(const std::string& text) {
  return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

class WireguardPlanSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = OverlayLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!system::LookPath("strace")) GTEST_SKIP() << "strace is not installed";
    lab_ = std::make_unique<OverlayLab>();
    ASSERT_TRUE(lab_->Ready());
  }

  // Everything of a node that an overlay task changes: the files of its
  // /etc/wireguard with their modes, its links and addresses, the interface's key,
  // port and peers, what its unit was asked and the daemons running wg0. Traffic
  // counters and handshake times are left out: a plan's ping is a read.
  std::string nodeState(size_t node) const {
    std::string out;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(lab_->EtcDir(node).c_str())) {
      while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = lab_->EtcDir(node) + "/" + name;
      struct stat st {};
      if (name == "." || name == ".." || ::lstat(path.c_str(), &st) != 0) continue;
      out += fmt::format("{} {:04o}\n{}\n", name, st.st_mode & 07777,
                         core::ReadFile(path).value_or("(no file)"));
    }
    for (const std::vector<std::string>& probe :
         std::vector<std::vector<std::string>>{{"ip", "-o", "link", "show"},
                                               {"ip", "-o", "-4", "address", "show"},
                                               {"wg", "show", "all", "private-key"},
                                               {"wg", "show", "all", "listen-port"},
                                               {"wg", "show", "all", "allowed-ips"},
                                               {"wg", "show", "all", "persistent-keepalive"}}) {
      ChildProcess::Output shown =
          lab_->Run(node, probe[0], std::vector<std::string>(probe.begin() + 1, probe.end()));
      out += core::Join(probe, " ") + ":\n" + shown.out + shown.err;
    }
    out += "systemctl: " + core::Join(lab_->SystemctlCalls(node), "; ") + "\n";
    out += "wireguard-go:";
    for (pid_t pid : lab_->ProcessesNamed(node, "wireguard-go")) out += fmt::format(" {}", pid);
    return out;
  }

  // The handler with its commander and its node's /etc/wireguard.
  template <typename Handler>
  Handler on(size_t node, std::shared_ptr<const system::Commander> cmd) const {
    Handler handler;
    handler.Cmd = std::move(cmd);
    handler.ConfigDir = lab_->EtcDir(node);
    return handler;
  }

  // The plan of Handler with params on the node, made under strace: it must start no
  // program but the readers, write no file and leave the node as it was.
  template <typename Handler>
  kelpo::testing::TracedPlanResult tracedPlan(size_t node, const task::Params& params) const {
    const std::string before = nodeState(node);
    TempDir work;
    const Handler handler = on<Handler>(node, nullptr);
    auto traced = kelpo::testing::TracedPlan(
        [this, node](const std::string&, std::shared_ptr<const system::Commander> cmd) {
          return std::make_shared<Handler>(on<Handler>(node, std::move(cmd)));
        },
        handler.Type(), lab_->Commander(node), params, work.Path(), kReaders);
    EXPECT_EQ(traced.Exit, 0) << traced.Plan << tail(traced.Trace);
    EXPECT_THAT(traced.Changes, IsEmpty()) << traced.Plan;
    EXPECT_EQ(nodeState(node), before) << traced.Plan;
    return traced;
  }

  // The same parameters for real, each change recorded as it is made: the steps must
  // be the plan's, in its order. Gives the run's result.
  template <typename Handler>
  std::string runFollows(size_t node, const task::Params& params, const std::string& plan) const {
    auto real = std::make_shared<ApplyingRecorder>(lab_->Commander(node));
    std::string log;
    auto done = on<Handler>(node, real)
                    .Run(core::Context::Background(), params, [&log](std::string_view line) {
                      log.append(line);
                      log.push_back('\n');
                    });
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().Message()) << "\n" << log;
    EXPECT_EQ(stepLines(real->Steps()), stepLines(kelpo::testing::StepsOfPlan(plan))) << plan;
    return done.value_or("");
  }

  // tracedPlan and then runFollows; gives the plan's steps.
  template <typename Handler>
  std::vector<std::string> planThenRun(size_t node, const task::Params& params) const {
    const std::string plan = tracedPlan<Handler>(node, params).Plan;
    runFollows<Handler>(node, params, plan);
    return stepLines(kelpo::testing::StepsOfPlan(plan));
  }

  std::string etc(size_t node, std::string_view name) const {
    return fmt::format("{}/{}", lab_->EtcDir(node), name);
  }
  std::string publicKeyOf(size_t node) const {
    return publicKey(core::ReadFile(etc(node, kKeyFileName)).value_or("")).value_or("");
  }

  std::unique_ptr<OverlayLab> lab_;
};

// A hub and a spoke brought up, the spoke admitted, verified over the overlay and
// dropped again, and both torn down, every step planned first.
TEST_F(WireguardPlanSystem, OverlayTasksDoWhatTheirPlansSay) {
  const std::string hub_plan = tracedPlan<Task>(kHub, {}).Plan;
  std::cout << "plan of wireguard-hub: " << hub_plan << "\n";
  const std::vector<std::string> provision = {
      "write " + etc(kHub, kKeyFileName) + " 0600", "write " + etc(kHub, kConfigFileName) + " 0600",
      "service systemctl enable wg-quick@wg0", "service systemctl restart wg-quick@wg0"};
  EXPECT_EQ(stepLines(kelpo::testing::StepsOfPlan(hub_plan)), provision);
  // The key the plan drew is shown as a secret, the rest of the file as it will be.
  EXPECT_THAT(hub_plan, HasSubstr("+(secret)"));
  EXPECT_THAT(hub_plan, HasSubstr("+PrivateKey = (secret)\\n"));
  EXPECT_THAT(hub_plan, HasSubstr("+Address = 10.10.0.1/24\\n+ListenPort = 51820\\n"));
  runFollows<Task>(kHub, {}, hub_plan);
  ASSERT_EQ(lab_->Run(kHub, "wg", {"show", "wg0", "listen-port"}).out, "51820\n");

  // Planned again on another port, the hub's file shows its change and no key.
  const std::string key = core::ReadFile(etc(kHub, kKeyFileName)).value_or("?");
  const std::string again = tracedPlan<Task>(kHub, {{"listen_port", "51821"}}).Plan;
  EXPECT_THAT(again, HasSubstr("-ListenPort = 51820\\n+ListenPort = 51821\\n"));
  EXPECT_THAT(again, Not(HasSubstr(key)));
  EXPECT_THAT(again, Not(HasSubstr(etc(kHub, kKeyFileName))));

  const std::string hub_pub = publicKeyOf(kHub);
  const std::string endpoint = lab_->UnderlayIP(kHub) + ":51820";
  EXPECT_THAT(planThenRun<SpokeTask>(kSpoke, {{"overlay_ip", "10.10.0.2/24"},
                                              {"master_public_key", hub_pub},
                                              {"master_endpoint", endpoint}}),
              ElementsAre("write " + etc(kSpoke, kKeyFileName) + " 0600",
                          "write " + etc(kSpoke, kConfigFileName) + " 0600",
                          "service systemctl enable wg-quick@wg0",
                          "service systemctl restart wg-quick@wg0"));

  const std::string spoke_pub = publicKeyOf(kSpoke);
  EXPECT_THAT(planThenRun<PeerTask>(
                  kHub, {{"peer_public_key", spoke_pub}, {"peer_overlay_ip", "10.10.0.2"}}),
              ElementsAre("run wg set wg0 peer " + spoke_pub +
                              " allowed-ips 10.10.0.2/32 persistent-keepalive 25",
                          "run wg-quick save wg0"));
  EXPECT_THAT(core::ReadFile(etc(kHub, kConfigFileName)).value_or(""),
              HasSubstr("PublicKey = " + spoke_pub));
  ChildProcess::Output ping = lab_->Run(kSpoke, "ping", {"-c", "1", "-w", "15", "10.10.0.1"});
  ASSERT_EQ(ping.status, 0) << ping.out << ping.err;

  // Verifying changes nothing, plan or not; its probes run in the plan too, inside the
  // node.
  const task::Params verify = {{"hub_overlay_ip", "10.10.0.1"}};
  const auto verify_plan = tracedPlan<VerifyTask>(kSpoke, verify);
  EXPECT_THAT(verify_plan.Trace, HasSubstr("[\"ping\", \"-c\", \"1\""));
  EXPECT_THAT(kelpo::testing::StepsOfPlan(verify_plan.Plan), IsEmpty()) << verify_plan.Plan;
  const nlohmann::json verdict = nlohmann::json::parse(
      runFollows<VerifyTask>(kSpoke, verify, verify_plan.Plan), nullptr, false);
  EXPECT_EQ(verdict.value("verdict", ""), "healthy") << verdict.dump();

  EXPECT_THAT(planThenRun<RemovePeerTask>(kHub, {{"peer_public_key", spoke_pub}}),
              ElementsAre("run wg set wg0 peer " + spoke_pub + " remove", "run wg-quick save wg0"));
  EXPECT_THAT(lab_->Run(kHub, "wg", {"show", "wg0", "peers"}).out, Not(HasSubstr(spoke_pub)));

  // The spoke's wg0 is its unit's, which takes it down: a plan cannot see that before
  // the stop, and plans no other way down. The hub's is brought up by hand beside its
  // stopped unit, and is taken down apart.
  ASSERT_EQ(lab_->Run(kHub, "systemctl", {"disable", "--now", "wg-quick@wg0"}).status, 0);
  ChildProcess::Output up = lab_->Run(kHub, "wg-quick", {"up", "wg0"});
  ASSERT_EQ(up.status, 0) << up.err;
  for (const size_t node : {kSpoke, kHub}) {
    const auto teardown = tracedPlan<TeardownTask>(node, {});
    EXPECT_THAT(teardown.Trace, HasSubstr("[\"ip\", \"-o\", \"link\", \"show\"]"));
    std::vector<std::string> want = {"service systemctl disable --now wg-quick@wg0"};
    if (node == kHub) want.emplace_back("run wg-quick down wg0");
    want.insert(want.end(),
                {"remove " + etc(node, kConfigFileName), "remove " + etc(node, kKeyFileName)});
    EXPECT_EQ(stepLines(kelpo::testing::StepsOfPlan(teardown.Plan)), want) << node;
    runFollows<TeardownTask>(node, {}, teardown.Plan);
    EXPECT_NE(lab_->Run(node, "ip", {"link", "show", "wg0"}).status, 0) << node;
    EXPECT_FALSE(core::ReadFile(etc(node, kConfigFileName))) << node;
  }
}

// A repair in each of its modes, on the hub and on a spoke that has no overlay yet.
TEST_F(WireguardPlanSystem, RepairsDoWhatTheirPlansSay) {
  ChildProcess::Output hub = lab_->RunTask(kHub, "wireguard-hub", {});
  ASSERT_EQ(hub.status, 0) << hub.err;
  const std::string hub_pub = publicKeyOf(kHub);
  auto spoke_key = generateKey();
  ASSERT_TRUE(spoke_key.has_value());
  const std::string peers =
      nlohmann::json::array({{{"public_key", publicKey(*spoke_key).value_or("")},
                              {"overlay_ip", "10.10.0.2/24"},
                              {"keepalive", true}}})
          .dump();
  const task::Params master = {{"role", "master"}, {"address", "10.10.0.1/24"}, {"peers", peers}};
  // kelpo-task's plan inside the node, on the node's own /etc/wireguard.
  std::vector<std::string> args = {"--plan", "wireguard-repair"};
  for (const auto& [key, value] : master) args.push_back(key + "=" + value);
  const std::string before = nodeState(kHub);
  ChildProcess::Output planned = lab_->Run(kHub, kelpo::testing::ProgramPath("kelpo-task"), args);
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_THAT(planned.out, HasSubstr("\"path\":\"/etc/wireguard/wg0.conf\""));
  EXPECT_THAT(planned.err, HasSubstr("plan of wireguard-repair (3 steps, nothing was changed)"));
  EXPECT_EQ(nodeState(kHub), before);

  const std::string conf = etc(kHub, kConfigFileName);
  const std::string sync = etc(kHub, kSyncFileName);
  const std::string strip = "sh -c umask 077 && exec wg-quick strip \"$1\" >\"$2\" sh wg0 " + sync;

  struct Case {
    std::string mode;
    std::vector<std::string> want;
  } const cases[] = {
      {"", {"write " + conf + " 0600", "service systemctl restart wg-quick@wg0"}},
      {"resync-peers",
       {"write " + conf + " 0600", "run ip address replace 10.10.0.1/24 dev wg0", "run " + strip,
        "run wg syncconf wg0 " + sync, "remove " + sync}},
      {"restart", {"service systemctl restart wg-quick@wg0"}},
  };
  for (const Case& c : cases) {
    task::Params params = master;
    params["mode"] = c.mode;
    std::vector<std::string> want = c.want;
    want.push_back("run wg-quick save wg0");
    EXPECT_EQ(planThenRun<RepairTask>(kHub, params), want) << c.mode;
  }
  EXPECT_THAT(lab_->Run(kHub, "wg", {"show", "wg0", "peers"}).out,
              HasSubstr(publicKey(*spoke_key).value_or("?")));

  // A spoke's hub named by a host name, which the plan resolves for real.
  const task::Params worker = {
      {"role", "worker"},
      {"overlay_ip", "10.10.0.2/24"},
      {"peers",
       nlohmann::json::array({{{"public_key", hub_pub}, {"endpoint", "localhost:51820"}}}).dump()}};
  const auto worker_plan = tracedPlan<RepairTask>(kSpoke, worker);
  EXPECT_THAT(worker_plan.Trace, HasSubstr("[\"getent\", \"ahosts\", \"localhost\"]"));
  EXPECT_THAT(stepLines(kelpo::testing::StepsOfPlan(worker_plan.Plan)),
              ElementsAre("write " + etc(kSpoke, kKeyFileName) + " 0600",
                          "write " + etc(kSpoke, kConfigFileName) + " 0600",
                          "service systemctl restart wg-quick@wg0", "run wg-quick save wg0"));
  runFollows<RepairTask>(kSpoke, worker, worker_plan.Plan);
  EXPECT_EQ(lab_->Run(kSpoke, "wg", {"show", "wg0", "endpoints"}).status, 0);
}

}  // namespace
}  // namespace kelpo::wireguard

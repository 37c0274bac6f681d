#include "internal/testing/overlay_lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "internal/agent/system/commander.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"

namespace kelpo::testing {
namespace {

constexpr const char* kUnderlay[OverlayLab::kNodes] = {"198.18.0.1", "198.18.0.2"};

// The stand-in for systemctl: wg-quick@wg0 only, carried out with wg-quick. The unit
// knows whether it is active (a marker file beside the call log), as systemd does:
// stopping it takes down only a wg0 that it brought up, and starting it fails while a
// wg0 made outside it is in the way. Every call but a query is recorded first: a query
// changes nothing, here as on a real node, and a plan makes its queries for real.
constexpr char kSystemctl[] = R"(#!/bin/sh
# systemctl of the overlay lab: wg-quick@wg0 only, carried out with wg-quick.
active="${KELPO_LAB_SYSTEMCTL_LOG}.active"
case "$*" in
  "is-active wg-quick@wg0")
    if [ -e "$active" ]; then echo active; exit 0; fi
    echo inactive; exit 3 ;;
  "is-enabled wg-quick@wg0") echo enabled; exit 0 ;;
esac
printf '%s\n' "$*" >> "$KELPO_LAB_SYSTEMCTL_LOG"
case "$*" in
  "enable wg-quick@wg0") exit 0 ;;
  "restart wg-quick@wg0")
    if [ -e "$active" ]; then rm -f "$active"; wg-quick down wg0 || exit 1; fi
    wg-quick up wg0 || exit 1
    : > "$active"; exit 0 ;;
  "disable --now wg-quick@wg0")
    if [ -e "$active" ]; then rm -f "$active"; exec wg-quick down wg0; fi
    exit 0 ;;
esac
echo "systemctl (overlay lab): not supported: $*" >&2
exit 1
)";

// Labs made so far by this process: with the process ID, namespace names that labs of
// concurrent tests never share.
std::atomic<int> labs_made{0};

std::string toolPath(const std::string& name) {
  auto found = system::LookPath(name);
  return found ? *found : name;
}

// Runs a set-up command on the machine itself; a failure is a test failure.
bool setupCommand(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess::Output run = ChildProcess::Run(toolPath(program), args);
  if (run.status == 0) return true;
  ADD_FAILURE() << "overlay lab: " << program << " " << core::Join(args, " ") << " exited with "
                << run.status << ": " << run.err << run.out;
  return false;
}

// The inode of a network namespace file ("/run/netns/NAME" or "/proc/PID/ns/net").
ino_t netnsInode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<pid_t> processesInNetns(ino_t inode) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    if (netnsInode(fmt::format("/proc/{}/ns/net", pid)) == inode) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return out;
}

// A process that exists and is not a zombie.
bool alive(pid_t pid) {
  auto stat = core::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // "PID (COMM) STATE ...": COMM may hold anything, so look after its last ")".
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

}  // namespace

std::string OverlayLab::Unavailable() {
  if (::geteuid() != 0) return "the overlay lab needs root (network and mount namespaces)";
  for (const char* tool :
       {"ip", "unshare", "nsenter", "mount", "sh", "wg", "wg-quick", "wireguard-go", "ping"}) {
    if (!system::LookPath(tool)) {
      return fmt::format("{} not found in PATH; scripts/install-deps installs it", tool);
    }
  }
  struct stat st {};
  if (::stat("/etc/wireguard", &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "/etc/wireguard is missing (wireguard-tools provides it); the lab binds over it";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not usable";
  ChildProcess::Output probe = ChildProcess::Run(
      toolPath("unshare"), {"--net", "--mount", "--propagation", "private", "true"});
  if (probe.status != 0) {
    return fmt::format("cannot make network and mount namespaces here: {}",
                       core::TrimSpace(probe.err));
  }
  return {};
}

OverlayLab::OverlayLab() {
  ready_ = setUp();
  if (!ready_) ADD_FAILURE() << "overlay lab: set-up failed";
}

bool OverlayLab::setUp() {
  const int lab = labs_made++;
  dir_.Write("bin/systemctl", kSystemctl, 0755);
  for (size_t i = 0; i < kNodes; ++i) {
    Node& node = nodes_[i];
    node.dir = dir_.MakeDirs(fmt::format("node{}", i));
    dir_.MakeDirs(fmt::format("node{}/run", i));
    const std::string etc = dir_.MakeDirs(fmt::format("node{}/etc", i));
    if (::chmod(etc.c_str(), 0700) != 0) return false;
    const std::string name = fmt::format("kelpo-lab-{}-{}-{}", ::getpid(), lab, i);
    if (!setupCommand("ip", {"netns", "add", name})) return false;
    node.netns = name;
  }
  if (!setupCommand("ip", {"link", "add", "eth0", "netns", nodes_[0].netns, "type", "veth", "peer",
                           "name", "eth0", "netns", nodes_[1].netns})) {
    return false;
  }
  for (size_t i = 0; i < kNodes; ++i) {
    const std::string& ns = nodes_[i].netns;
    if (!setupCommand("ip", {"-n", ns, "link", "set", "lo", "up"}) ||
        !setupCommand("ip", {"-n", ns, "address", "add", fmt::format("{}/24", kUnderlay[i]), "dev",
                             "eth0"}) ||
        !setupCommand("ip", {"-n", ns, "link", "set", "eth0", "up"}) || !startHolder(nodes_[i])) {
      return false;
    }
  }
  return true;
}

bool OverlayLab::startHolder(Node& node) {
  // /run/wireguard need not exist on the machine, and making it there would touch the
  // machine: the holder puts a tmpfs of its own on /run first.
  const std::string script = fmt::format(
      "mount -t tmpfs -o mode=0755 kelpo-lab /run && mkdir /run/wireguard && "
      "mount --bind '{0}/run' /run/wireguard && mount --bind '{0}/etc' /etc/wireguard && "
      "exec sleep 86400",
      node.dir);
  node.holder = std::make_unique<ChildProcess>(
      toolPath("ip"),
      std::vector<std::string>{"netns", "exec", node.netns, toolPath("unshare"), "--mount",
                               "--propagation", "private", "sh", "-c", script});
  if (!node.holder->Started()) return false;
  // Ready once the shell has made way for sleep, that is after every mount.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!node.holder->Running()) {
      ADD_FAILURE() << "overlay lab: the holder of " << node.netns
                    << " ended: " << node.holder->Stderr();
      return false;
    }
    auto comm = core::ReadFile(fmt::format("/proc/{}/comm", node.holder->Pid()));
    if (comm && core::TrimSpace(*comm) == "sleep") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "overlay lab: the holder of " << node.netns << " did not get ready";
  return false;
}

OverlayLab::~OverlayLab() {
  for (Node& node : nodes_) {
    if (node.netns.empty()) continue;
    killProcessesIn(node);
    if (node.holder) node.holder->Kill();
    setupCommand("ip", {"netns", "delete", node.netns});
  }
}

void OverlayLab::killProcessesIn(const Node& node) const {
  const ino_t inode = netnsInode("/run/netns/" + node.netns);
  if (inode == 0) return;
  // Only what runs in the lab's own namespace: the holder, wireguard-go and whatever a
  // test started there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::set<pid_t> killed;
  for (;;) {
    std::vector<pid_t> pids = processesInNetns(inode);
    // The holder is our child: reap it so that it does not linger as a zombie. The
    // others belong to init once their parents are gone; they count as gone once
    // they are zombies.
    if (node.holder) node.holder->Running();
    std::erase_if(killed, [](pid_t pid) { return !alive(pid); });
    if (pids.empty() && killed.empty()) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "overlay lab: processes left in " << node.netns;
      return;
    }
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      killed.insert(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string OverlayLab::UnderlayIP(size_t node) const { return kUnderlay[node]; }

std::string OverlayLab::EtcDir(size_t node) const { return nodes_[node].dir + "/etc"; }

std::string OverlayLab::RunDir(size_t node) const { return nodes_[node].dir + "/run"; }

std::vector<std::string> OverlayLab::nodeEnv(const Node& node,
                                             const std::vector<std::string>& env) const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> out = {
      fmt::format("PATH={}:{}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                  dir_.Join("bin"), path != nullptr ? path : ""),
      "WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go",
      fmt::format("KELPO_LAB_SYSTEMCTL_LOG={}/systemctl.log", node.dir),
      // Set, it makes wireguard-go hand its own standard streams, the runner's pipe, to
      // the daemon it starts; a test that wants that asks for it.
      "LOG_LEVEL=",
  };
  for (const std::string& entry : env) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(out, [&](const std::string& e) { return e.starts_with(name); });
    out.push_back(entry);
  }
  return out;
}

ChildProcess::Output OverlayLab::Run(size_t node, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, Duration timeout) const {
  const Node& n = nodes_[node];
  if (!n.holder || !n.holder->Started()) {
    ADD_FAILURE() << "overlay lab: node " << node << " was not set up";
    return {};
  }
  return ChildProcess::Run(toolPath("nsenter"), inNode(n, program, args), nodeEnv(n, env), timeout);
}

std::vector<std::string> OverlayLab::inNode(const Node& node, const std::string& program,
                                            const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-t",   std::to_string(node.holder->Pid()), "-m", "-n", "--",
                                  program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

namespace {

std::vector<std::string> taskArgs(const std::string& type,
                                  const std::map<std::string, std::string>& params) {
  std::vector<std::string> args = {type};
  for (const auto& [key, value] : params) args.push_back(fmt::format("{}={}", key, value));
  return args;
}

}  // namespace

ChildProcess::Output OverlayLab::RunTask(size_t node, const std::string& type,
                                         const std::map<std::string, std::string>& params,
                                         const std::vector<std::string>& env) const {
  return Run(node, ProgramPath("kelpo-task"), taskArgs(type, params), env);
}

std::unique_ptr<ChildProcess> OverlayLab::Start(size_t node, const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) const {
  const Node& n = nodes_[node];
  if (!n.holder || !n.holder->Started()) {
    ADD_FAILURE() << "overlay lab: node " << node << " was not set up";
    return nullptr;
  }
  return std::make_unique<ChildProcess>(
      toolPath("nsenter"), inNode(n, program, args),
      ChildOptions{.env = nodeEnv(n, env), .capture_stdout = true});
}

std::unique_ptr<ChildProcess> OverlayLab::StartTask(
    size_t node, const std::string& type, const std::map<std::string, std::string>& params,
    const std::vector<std::string>& env) const {
  return Start(node, ProgramPath("kelpo-task"), taskArgs(type, params), env);
}

std::vector<pid_t> OverlayLab::ProcessesNamed(size_t node, std::string_view comm) const {
  std::vector<pid_t> out;
  for (pid_t pid : processesInNetns(netnsInode("/run/netns/" + nodes_[node].netns))) {
    auto name = core::ReadFile(fmt::format("/proc/{}/comm", pid));
    if (name && core::TrimSpace(*name) == comm) out.push_back(pid);
  }
  return out;
}

namespace {

// Runs each program inside a node, as OverlayLab::Run does, through the agent's own
// runner.
class NodeCommander : public system::Commander {
 public:
  NodeCommander(pid_t holder, std::vector<std::string> env)
      : holder_(holder), exec_(std::move(env)) {}
  core::Status Run(const core::Context& ctx, const core::LogFunc& log, const std::string& program,
                   const std::vector<std::string>& args) const override {
    return exec_.Run(ctx, log, toolPath("nsenter"), inNode(program, args));
  }
  core::Status RunWithEnv(const core::Context& ctx, const core::LogFunc& log,
                          const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) const override {
    return exec_.RunWithEnv(ctx, log, toolPath("nsenter"), inNode(program, args), env);
  }

 private:
  std::vector<std::string> inNode(const std::string& program,
                                  const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-t", std::to_string(holder_), "-m", "-n", "--", program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  pid_t holder_;
  system::Exec exec_;
};

}  // namespace

std::shared_ptr<const system::Commander> OverlayLab::Commander(size_t node) const {
  const Node& n = nodes_[node];
  return std::make_shared<NodeCommander>(n.holder ? n.holder->Pid() : 0, nodeEnv(n, {}));
}

std::vector<std::string> OverlayLab::SystemctlCalls(size_t node) const {
  auto text = core::ReadFile(nodes_[node].dir + "/systemctl.log");
  return text ? core::SplitLines(*text) : std::vector<std::string>{};
}

}  // namespace kelpo::testing

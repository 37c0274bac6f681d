// OverlayLab: two nodes of a real WireGuard overlay on this machine, for system tests
// of the overlay tasks. Each node is a network namespace of its own, the two joined by
// a veth pair, with a holder process whose private mount namespace binds a directory
// of the lab on /etc/wireguard and another on /run/wireguard (where the userspace
// WireGuard keeps its control socket), so that the nodes share no configuration or
// socket with each other or with the machine. Commands of a node run through
// `nsenter -t HOLDER -m -n`, with a stand-in for `systemctl` first on the search path
// that carries out and records what the tasks ask of the unit "wg-quick@wg0", and with
// wg-quick told to use wireguard-go where the kernel has no WireGuard.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::testing {

// OverlayLab builds its two nodes at construction and removes everything it made at
// destruction, also after a failed test or a set-up that stopped halfway: the
// processes in its namespaces (holders, wireguard-go and whatever else a test started
// there) are killed, the namespaces deleted and the directories removed. Set-up
// failures are GoogleTest failures; call Ready() before use. The underlay addresses
// are 198.18.0.1/24 (node 0) and 198.18.0.2/24 (node 1) on each node's "eth0".
// Methods are for the thread that made the object, which must outlive it.
class OverlayLab {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr size_t kNodes = 2;

  // Why the lab cannot run on this machine (not root, a tool or capability missing),
  // or empty when it can; a test skips with this text.
  static std::string Unavailable();

  OverlayLab();
  OverlayLab(const OverlayLab&) = delete;
  OverlayLab& operator=(const OverlayLab&) = delete;
  ~OverlayLab();

  bool Ready() const { return ready_; }

  // The node's address on the link between the nodes, without prefix length.
  std::string UnderlayIP(size_t node) const;
  // The directories bound on /etc/wireguard and /run/wireguard inside the node.
  std::string EtcDir(size_t node) const;
  std::string RunDir(size_t node) const;

  // Runs a program (looked up on the node's search path) inside the node, with the
  // node's environment plus `env` (NAME=value, replacing the node's entry of that
  // name). The node's environment is the test's own with the lab's bin directory first
  // on PATH, WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go and LOG_LEVEL empty.
  ChildProcess::Output Run(size_t node, const std::string& program,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {},
                           Duration timeout = std::chrono::minutes(2)) const;
  // Runs `kelpo-task TYPE key=value ...` of this build inside the node.
  ChildProcess::Output RunTask(size_t node, const std::string& type,
                               const std::map<std::string, std::string>& params,
                               const std::vector<std::string>& env = {}) const;

  // Start starts a program inside the node as Run does, but in the background with
  // its standard output captured (a process that holds something for a test, or one
  // of several runs at once); WaitExit, Stdout and Stderr give how it went. It is
  // killed with the lab at the latest.
  std::unique_ptr<ChildProcess> Start(size_t node, const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& env = {}) const;
  // StartTask starts `kelpo-task TYPE key=value ...` inside the node as Start does.
  std::unique_ptr<ChildProcess> StartTask(size_t node, const std::string& type,
                                          const std::map<std::string, std::string>& params,
                                          const std::vector<std::string>& env = {}) const;

  // The processes in the node's network namespace whose command name is `comm`
  // ("wireguard-go"), for looking at them in /proc.
  std::vector<pid_t> ProcessesNamed(size_t node, std::string_view comm) const;

  // A command runner whose programs run inside the node as Run's do, for handlers
  // called in the test's own process (several at once, say). Safe from any thread.
  std::shared_ptr<const system::Commander> Commander(size_t node) const;

  // What the tasks asked of the stand-in systemctl on the node, one call a line
  // ("enable wg-quick@wg0"); the queries is-active and is-enabled are left out.
  std::vector<std::string> SystemctlCalls(size_t node) const;

 private:
  struct Node {
    std::string netns;
    std::string dir;
    std::unique_ptr<ChildProcess> holder;
  };

  bool setUp();
  bool startHolder(Node& node);
  // Kills every process in the node's network namespace and waits for them to go.
  void killProcessesIn(const Node& node) const;
  std::vector<std::string> nodeEnv(const Node& node, const std::vector<std::string>& env) const;
  // nsenter's arguments that run program with args inside the node.
  std::vector<std::string> inNode(const Node& node, const std::string& program,
                                  const std::vector<std::string>& args) const;

  TempDir dir_;
  std::array<Node, kNodes> nodes_;
  bool ready_ = false;
};

}  // namespace kelpo::testing

// The producers of the five domains. Each runs its domain's probe task in-process, the
// same handler the control plane can order, with a log function that drops every line,
// and decodes the task's result into the domain's document.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/facts/facts.h"
#include "internal/agent/state/manager.h"
#include "internal/agent/system/commander.h"
#include "internal/core/clock.h"
#include "pkg/nodestate/apt.h"

namespace kelpo::state {

// FactsProducer runs collect-node-facts with Sources (the defaults when Sources has no
// Hostname function).
class FactsProducer : public Producer {
 public:
  std::string Domain() const override;
  core::Result<std::shared_ptr<const nodestate::State>> Collect(const core::Context& ctx,
                                                                bool force) const override;

  facts::Sources Sources;
};

// K3sProducer runs k3s-verify with Cmd for the role that the unit files in UnitDir
// (empty: the k3s default) give; a node with neither k3s unit is not provisioned, which
// fails the collection without running the probe.
class K3sProducer : public Producer {
 public:
  std::string Domain() const override;
  core::Result<std::shared_ptr<const nodestate::State>> Collect(const core::Context& ctx,
                                                                bool force) const override;

  std::shared_ptr<const system::Commander> Cmd;
  std::string UnitDir;
};

// StorageProducer runs storage-discover with Cmd.
class StorageProducer : public Producer {
 public:
  std::string Domain() const override;
  core::Result<std::shared_ptr<const nodestate::State>> Collect(const core::Context& ctx,
                                                                bool force) const override;

  std::shared_ptr<const system::Commander> Cmd;
};

// OverlayProducer runs wireguard-verify with Cmd, ConfigDir and Now, passing the
// address of the saved wg0.conf in ConfigDir as expected_address when there is one.
// The document therefore never carries a hub ping.
class OverlayProducer : public Producer {
 public:
  std::string Domain() const override;
  core::Result<std::shared_ptr<const nodestate::State>> Collect(const core::Context& ctx,
                                                                bool force) const override;

  std::shared_ptr<const system::Commander> Cmd;
  std::string ConfigDir;  // empty: "/etc/wireguard"
  core::NowFunc Now;      // empty: the system clock
};

// FileStamp identifies one version of a file or directory: a rewrite, a replacement
// or a removal gives another stamp.
struct FileStamp {
  std::string path;
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  bool operator==(const FileStamp& o) const;
};

// stampInputs stamps each path that is not a directory, and every file under those
// that are (a symbolic link to a directory is stamped as a file, not followed), in a
// fixed order; a missing path gets a stamp that says so.
std::vector<FileStamp> stampInputs(const std::vector<std::string>& paths);

// AptProducer runs apt-list with Cmd. The inventory costs seconds of CPU, and it
// changes only when the package database, the package lists or apt's configuration
// do, so an unforced collection whose inputs (Inputs, stamped with stampInputs) are as
// they were at the last successful one gives that collection's document again without
// probing. A forced collection always probes.
class AptProducer : public Producer {
 public:
  AptProducer() = default;
  AptProducer(const AptProducer&) = delete;
  AptProducer& operator=(const AptProducer&) = delete;

  std::string Domain() const override;
  core::Result<std::shared_ptr<const nodestate::State>> Collect(const core::Context& ctx,
                                                                bool force) const override;

  // The paths whose stamps decide whether the inventory may have changed; empty means
  // the package status, the automatic-install marks, the package lists and /etc/apt.
  std::vector<std::string> inputs() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::vector<std::string> Inputs;

 private:
  mutable std::mutex mu_;
  // The inputs and the document of the last successful probe.
  mutable std::optional<std::vector<FileStamp>> last_inputs_;
  mutable std::shared_ptr<const nodestate::AptState> last_doc_;
};

}  // namespace kelpo::state

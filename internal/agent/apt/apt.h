// The package tasks: apt-upgrade refreshes the package lists and upgrades the system
// or installs named packages; apt-list builds the package inventory that the apt
// state document publishes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::apt {

// Result is the apt-upgrade result document.
struct Result {
  std::string Mode;                   // empty when packages were installed; always written
  std::vector<std::string> Packages;  // left out when empty
  bool RebootRequired = false;

  void WriteJSON(core::JsonWriter& w) const;
};

// Task is the apt-upgrade handler. Parameters: "packages", names separated by white
// space; "mode", read only when no name is given. Uses the default run policy.
class Task : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with "DEBIAN_FRONTEND=noninteractive".
  std::shared_ptr<const system::Commander> cmd() const;
  // RebootRequiredPath, or "/var/run/reboot-required".
  std::string rebootRequiredPath() const;
  // Whether the reboot marker file exists.
  bool rebootRequired() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string RebootRequiredPath;
};

// Package is one entry of the inventory.
struct Package {
  std::string Name;
  std::string InstalledVersion;
  std::string CandidateVersion;  // left out when empty
  bool Upgradable = false;

  void WriteJSON(core::JsonWriter& w) const;
  bool operator==(const Package&) const = default;
};

// ListResult is the apt-list result document.
struct ListResult {
  std::vector<Package> Packages;  // sorted by name; [] when empty
  int AutoremovableCount = 0;

  void WriteJSON(core::JsonWriter& w) const;
};

// ListTask is the apt-list handler. Reads no parameter; uses the default run policy.
class ListTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;

  std::shared_ptr<const system::Commander> Cmd;
};

// The steps of the two tasks, for this package and its tests.
namespace internal {

// resolveMode maps the mode parameter to the apt-get command: "" and "upgrade" give
// "upgrade"; "dist-upgrade" and "autoremove" give themselves; the match is exact.
[[nodiscard]] core::Result<std::string> resolveMode(std::string_view text);

// parseUpgradable reads the lines of "apt list --upgradable" into a map from package
// name to candidate version: a line whose first field holds "/" gives the name before
// the first "/" and the second field. Headers, warnings and blank lines are skipped;
// a later line for the same name wins.
std::map<std::string, std::string> parseUpgradable(const std::vector<std::string>& lines);

// mergeInventory joins the "NAME<TAB>VERSION" lines of dpkg-query with the upgradable
// lines, sorted by name (equal names, one per architecture, in no defined order).
// Lines without a tab or with an empty name are skipped.
std::vector<Package> mergeInventory(const std::vector<std::string>& installed,
                                    const std::vector<std::string>& upgradable);

}  // namespace internal

}  // namespace kelpo::apt

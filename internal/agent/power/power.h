// The power tasks: reboot and shutdown ask systemd to take the node down and then
// wait for the shutdown sequence to end this process, so a successful run never
// returns; every return is an error.
#pragma once

#include <memory>
#include <string>

#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"

namespace kelpo::power {

// Both tasks run once, with two minutes for the node to go down.
task::RunPolicy PowerPolicy();

// Task is the reboot handler.
class Task : public task::Task, public task::Policied {
 public:
  std::string Type() const override;
  task::RunPolicy Policy() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;

  std::shared_ptr<const system::Commander> Cmd;
};

// ShutdownTask is the shutdown (power-off) handler.
class ShutdownTask : public task::Task, public task::Policied {
 public:
  std::string Type() const override;
  task::RunPolicy Policy() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;

  std::shared_ptr<const system::Commander> Cmd;
};

}  // namespace kelpo::power

/*
 * Gathers the node's facts once, logs a short summary and returns the full record as JSON; no path
 * here returns an error, so an unreadable fact shows only as an empty, zero or absent value.
 */
#include "internal/agent/facts/collect_task.h"

#include <fmt/format.h>

#include "internal/agent/task/params.h"

namespace kelpo::facts {

namespace {

const task::ParamTable kCollectParams{
    "collect-node-facts",
    "Reports the node's host name, system, hardware, disks and pending reboot.",
    task::Effect::kReadsOnly,
    {}};

}  // namespace

std::string CollectTask::Type() const { return "collect-node-facts"; }

core::Result<std::string> CollectTask::Run(const core::Context&, const task::Params&,
                                           const core::LogFunc& log) const {
  log("collecting node facts");
  // One branch is a temporary, so the member is copied too, and the reference keeps the result
  // alive until Run ends. Setting only Root still selects the defaults, dropping that Root.
  const facts::Sources& sources = Sources.Hostname ? Sources : DefaultSources();
  Facts f = Collect(sources);
  log("hostname=" + f.Hostname);
  log("os=" + f.OS + " arch=" + f.Arch);
  log(fmt::format("cpu_cores={} mem_total_bytes={}", f.CPUCores, f.MemTotalBytes));
  log(fmt::format("disks={}", f.Disks.size()));
  if (!f.BoardModel.empty()) log("board=" + f.BoardModel);
  if (!f.RootSource.empty()) log("root_source=" + f.RootSource);
  if (f.RebootPending) log("reboot pending");
  // Tests that the optional is present, not that its text is filled.
  if (f.Firmware) log("firmware bootloader=" + f.Firmware->BootloaderCurrent);
  core::JsonWriter w;
  f.WriteJSON(w);
  log("done");
  return w.Take();
}

}  // namespace kelpo::facts

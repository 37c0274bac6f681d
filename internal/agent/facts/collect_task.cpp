/*
 * Collects the facts once and derives both the log lines and the JSON result from that one record,
 * so the two cannot disagree.
 */
#include "internal/agent/facts/collect_task.h"

#include <fmt/format.h>

namespace kelpo::facts {

std::string CollectTask::Type() const { return "collect-node-facts"; }

core::Result<std::string> CollectTask::Run(const core::Context&, const task::Params&,
                                           const core::LogFunc& log) const {
  log("collecting node facts");
  const facts::Sources& sources = Sources.Hostname ? Sources : DefaultSources();
  Facts f = Collect(sources);
  log("hostname=" + f.Hostname);
  log("os=" + f.OS + " arch=" + f.Arch);
  log(fmt::format("cpu_cores={} mem_total_bytes={}", f.CPUCores, f.MemTotalBytes));
  log(fmt::format("disks={}", f.Disks.size()));
  // Lines from here to the firmware one appear only when the fact is present, so the log's length
  // varies.
  if (!f.BoardModel.empty()) log("board=" + f.BoardModel);
  if (!f.RootSource.empty()) log("root_source=" + f.RootSource);
  if (f.RebootPending) log("reboot pending");
  // Tests that the record exists, not its content: an empty bootloader still logs "firmware
  // bootloader=".
  if (f.Firmware) log("firmware bootloader=" + f.Firmware->BootloaderCurrent);
  core::JsonWriter w;
  f.WriteJSON(w);
  log("done");
  return w.Take();
}

}  // namespace kelpo::facts

/*
 * Turns the output of one lsblk run into the JSON document of whole disks. Run decodes the text
 * into nodes, completes them from a probe, reduces them to devices and serialises the result. A
 * failed lsblk or unreadable JSON ends the run with an error that names the step.
 */
#include "internal/agent/storage/discover.h"

#include "internal/agent/task/params.h"

namespace kelpo::storage {

void Result::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Key("devices");
  if (Devices.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : Devices) d.WriteJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

namespace {

const task::ParamTable kDiscoverParams{
    "storage-discover",
    "Lists the node's whole disks with their partitions, use and fitness for a pool.",
    task::Effect::kReadsOnly,
    {}};

}  // namespace

std::string DiscoverTask::Type() const { return "storage-discover"; }

std::shared_ptr<const system::Commander> DiscoverTask::cmd() const { return system::OrExec(Cmd); }

// An empty member leaves the default of ProbeDirs in place, so a caller can redirect one directory
// without the other.
ProbeDirs DiscoverTask::probeDirs() const {
  ProbeDirs dirs;
  if (!SysClassBlock.empty()) dirs.SysClassBlock = SysClassBlock;
  if (!UdevData.empty()) dirs.UdevData = UdevData;
  return dirs;
}

core::Result<std::string> DiscoverTask::Run(const core::Context& ctx, const task::Params&,
                                            const core::LogFunc& log) const {
  log("discovering block devices (lsblk)");
  system::Captured out = probe(ctx, *cmd(), "lsblk", lsblkArgs());
  if (!out.ok()) return core::Fail(core::Wrap(out.Err.error(), "lsblk"));
  auto nodes = decodeLsblk(out.Text);
  if (!nodes) return core::Fail(core::Wrap(nodes.error(), "parse lsblk json"));
  // Fills the nodes in place, so it has to come before devicesOf, which builds the devices from
  // them.
  fillFromProbe(ctx, *cmd(), probeDirs(), *nodes);
  auto devices = devicesOf(*nodes);

  log(fmt::format("found {} candidate disk(s)", devices.size()));
  for (const auto& d : devices) {
    log(fmt::format("- {} ({}, {} bytes, removable={}, empty={})", d.KernelName, d.Path,
                    d.SizeBytes, d.Removable, d.Empty));
  }
  // Moves the list away, so the logging that reads devices must stay above.
  Result result{std::move(devices)};
  core::JsonWriter w;
  result.WriteJSON(w);
  log("done");
  return w.Take();
}

}  // namespace kelpo::storage

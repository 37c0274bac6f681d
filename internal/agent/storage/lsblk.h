// The model of `lsblk -J -b` output and what the storage tasks derive from it: the
// candidate disks with their partitions, the partitions that carry the running
// system, a disk's stable identity, and the clobber check that guards disk erase and
// OS migration. Everything here is a pure function of its input except
// diskPartitions, which runs lsblk for one disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/system/capture.h"
#include "internal/agent/system/commander.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"

namespace kelpo::storage {

// The storage tasks collect and drop tool output with the process layer's helpers.
using system::capture;
using system::discard;
using system::probe;

// lsblkNode is one node of the lsblk document. A key that is missing or null leaves
// its field empty; keys outside the model are ignored.
struct lsblkNode {
  std::string Name;
  std::string KName;
  std::string Type;  // "disk", "part", "loop", "rom", ...
  int64_t Size = 0;  // bytes
  std::string Model;
  std::string Serial;
  std::string WWN;
  bool RM = false;  // removable
  bool RO = false;  // decoded, used nowhere
  std::string Mountpoint;
  std::string FSType;
  std::string PartUUID;
  std::string PartLabel;
  std::string Label;
  std::string Tran;
  std::vector<lsblkNode> Children;
};

// The arguments of every lsblk run: JSON, sizes in bytes, exactly the model's columns.
// The single-disk probe appends the device path.
const std::vector<std::string>& lsblkArgs();

// flexInt64 decodes the raw JSON text of a number that lsblk writes either as a
// number or as a string: trimmed, every leading and trailing '"' stripped, "" and
// "null" give 0, anything else must be a signed 64-bit decimal integer. Fails with
// "flexInt64 %q: %w" over the cleaned text and the parse error.
[[nodiscard]] core::Result<int64_t> flexInt64(std::string_view raw);
// flexBool is true for the cleaned text "1" or "true" exactly, false otherwise.
bool flexBool(std::string_view raw);

// parseInt64 reads a signed 64-bit decimal integer (an optional sign, then digits
// only) with the parse errors' usual texts: `strconv.ParseInt: parsing "12x": invalid
// syntax` and `...: value out of range`.
[[nodiscard]] core::Result<int64_t> parseInt64(std::string_view text);

// The deepest nesting of arrays and objects that decodeLsblk accepts.
inline constexpr int kMaxLsblkDepth = 64;

// decodeLsblk reads the top-level nodes of an lsblk document. A blank or null
// document has none. Errors are the decoder's ("blockdevices[0].name: want a string,
// got number", a JSON syntax error, a flexInt64 error as it is, or "lsblk document:
// nested deeper than 64 levels").
[[nodiscard]] core::Result<std::vector<lsblkNode>> decodeLsblk(std::string_view text);

// Partition is one partition of a candidate disk.
struct Partition {
  std::string KernelName{};
  int64_t SizeBytes = 0;
  std::string FSType{};      // left out when empty
  std::string PartUUID{};    // left out when empty
  std::string Label{};       // the partition label, else the file-system label
  std::string Mountpoint{};  // left out when empty
  bool Protected = false;    // left out when false

  void WriteJSON(core::JsonWriter& w) const;
  bool operator==(const Partition&) const = default;
};

// Device is one candidate disk.
struct Device {
  std::string Path;  // stableID, not a device node
  std::string KernelName;
  std::string Model;   // always written
  std::string Serial;  // always written
  int64_t SizeBytes = 0;
  bool Removable = false;
  bool Empty = false;
  std::vector<Partition> Partitions;  // left out when empty
  std::string Bus;                    // left out when empty
  bool BootDisk = false;              // left out when false
  bool Virtual = false;               // zram; left out when false
  std::string Mountpoint;             // left out when empty
  std::string FSType;                 // left out when empty
  std::string ExistingPoolID;         // left out when empty

  void WriteJSON(core::JsonWriter& w) const;
  bool operator==(const Device&) const = default;
};

// parseLsblk lists the top-level "disk" nodes of an lsblk document as devices, in
// order; a blank text gives none. Decoding errors read "parse lsblk json: %w".
[[nodiscard]] core::Result<std::vector<Device>> parseLsblk(std::string_view text);

// devicesOf lists the top-level "disk" nodes as devices, in order, as parseLsblk does.
std::vector<Device> devicesOf(const std::vector<lsblkNode>& nodes);

// blkidInfo is what blkid's low-level probe (blkid -p, which reads the device itself
// and needs no udev) finds on a device; all empty when it finds nothing.
struct blkidInfo {
  std::string FSType{};
  std::string UUID{};
  std::string Label{};  // the file system's
  std::string PartUUID{};
  std::string PartLabel{};
};

// blkidProbe runs "blkid -p -o export DEVICE". Nothing found ends blkid with a status
// and no word, which is no error; a probe it cannot make says why ("cannot probe
// DEVICE: blkid: ...").
[[nodiscard]] core::Result<blkidInfo> blkidProbe(const core::Context& ctx,
                                                 const system::Commander& cmd,
                                                 const std::string& device);

// ProbeDirs names where fillFromProbe finds the machine's block devices and udev's
// database; tests point them into a temporary directory.
struct ProbeDirs {
  std::string SysClassBlock = "/sys/class/block";
  std::string UdevData = "/run/udev/data";
};

// fillFromProbe completes, from blkidProbe, every disk (or loop) and partition node that lsblk
// shows without a file-system type or label because udev holds no record of it (no
// UdevData/bMAJ:MIN, the number read from SysClassBlock/KNAME/dev): lsblk takes these
// from udev, so a node without udev (a container, a minimal image) looks empty where
// the device guard, which probes, finds a file system and labels. A node this machine
// does not have, one udev knows, or one that cannot be probed (blkid refused, say) is
// left as lsblk gave it: the listing stays whole, and the guard probes again before
// anything changes.
void fillFromProbe(const core::Context& ctx, const system::Commander& cmd, const ProbeDirs& dirs,
                   std::vector<lsblkNode>& nodes);

// partitions gives the direct children of type "part" of a disk node.
std::vector<Partition> partitions(const lsblkNode& node);

// isProtectedPart: mounted at "/", "/boot" or "/boot/firmware", or labelled
// "writable", "system-boot", "kelpo-boot" or "kelpo-root".
bool isProtectedPart(const lsblkNode& node);
// isProtectedLabel: the labels of the running system's partitions, ours included.
bool isProtectedLabel(std::string_view label);

// stableID: the WWN, else "serial:" and the serial, else "kname:" and the kernel name.
std::string stableID(const lsblkNode& node);

// isEmpty: no children of any type, no file system and no mount point.
bool isEmpty(const lsblkNode& node);

// The fixed base under which discovery recognises a pool's mount point; it does not
// follow a pool task's configured mount base.
inline constexpr std::string_view kPoolsBase = "/var/lib/kelpo/storage/pools";

// poolIDFromMount: the pool ID when the lexically cleaned mount path is exactly one
// element below kPoolsBase, else "".
std::string poolIDFromMount(std::string_view mount);

// cleanPath cleans a slash-separated path lexically: repeated slashes collapse, "."
// elements go, ".." removes the element before it (and stays at the root), a
// trailing slash goes; "" gives ".".
std::string cleanPath(std::string_view path);

// diskPartitions probes one disk with lsblk, completed by fillFromProbe, and returns
// its partitions; none when the output is blank or holds no "disk" or "loop" node (a
// partition's path, say). Errors: "lsblk %s: %w" naming the device, "parse lsblk
// json: %w".
[[nodiscard]] core::Result<std::vector<Partition>> diskPartitions(const core::Context& ctx,
                                                                  const system::Commander& cmd,
                                                                  const std::string& device,
                                                                  const ProbeDirs& dirs = {});

// unsafeToClobber stops at the first partition that is protected ("it carries
// protected OS partitions") or mounted ("partition %s is mounted at %s") and answers
// unsafe with that reason; otherwise safe with an empty reason.
std::pair<bool, std::string> unsafeToClobber(const std::vector<Partition>& parts);

}  // namespace kelpo::storage

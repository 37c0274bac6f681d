/*
 * Turns lsblk's JSON into a tree of nodes, and the tree into the disks and partitions reported to
 * callers, with the checks that tell whether a disk may be overwritten. parseLsblk decodes and
 * converts text alone. diskPartitions runs lsblk for one device, decodes the output, fills blank
 * nodes from blkid and lists the partitions, a list that unsafeToClobber can judge. Filling has to
 * come before conversion, because labels decide what is protected. Nodes keep their strings
 * untrimmed; trimming happens where they are compared or copied out.
 */
#include "internal/agent/storage/lsblk.h"

#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/core/utf8.h"

namespace kelpo::storage {
namespace {

using nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The cleaning that flexInt64 and flexBool share: trim, then strip every leading
// and trailing double quote.
std::string_view cleanRaw(std::string_view raw) {
  // Spaces inside the quotes survive, since trimming comes first: " 7 " ends as 7 with a space on
  // each side, which parseInt64 refuses. The result is a view into raw.
  std::string_view s = core::TrimSpace(raw);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is
// the useful part.
std::string jsonErrorText(const json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The JSON text of a value as lsblk wrote it, near enough: strings keep their quotes.
std::string rawText(const json& v) { return v.dump(); }

// A key that is absent or null leaves out as it was, empty for a fresh node. Any other non-string
// is an error that names the place, such as "blockdevices[0].model: want a string, got number".
core::Status readString(const json& obj, const char* key, const std::string& where,
                        std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return core::Fail(core::Errorf("{}.{}: want a string, got {}", where, key, it->type_name()));
  }
  out = it->get<std::string>();
  return {};
}

core::Status readNodes(const json& v, const std::string& where, std::vector<lsblkNode>& out);

// A null element is accepted and leaves a node with no Type, which devicesOf then passes over.
core::Status readNode(const json& v, const std::string& where, lsblkNode& n) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return core::Fail(core::Errorf("{}: want an object, got {}", where, v.type_name()));
  }
  // lsblk writes its JSON keys in lower case though lsblkArgs names the columns in upper case; a
  // new column needs an entry both there and here.
  const std::pair<const char*, std::string*> strings[] = {
      {"name", &n.Name},
      {"kname", &n.KName},
      {"type", &n.Type},
      {"model", &n.Model},
      {"serial", &n.Serial},
      {"wwn", &n.WWN},
      {"mountpoint", &n.Mountpoint},
      {"fstype", &n.FSType},
      {"partuuid", &n.PartUUID},
      {"partlabel", &n.PartLabel},
      {"label", &n.Label},
      {"tran", &n.Tran},
  };
  for (const auto& [key, dest] : strings) KELPO_RETURN_IF_ERROR(readString(v, key, where, *dest));
  // The value goes through its JSON text so that 1000 and "1000" read alike; a fraction such as
  // 1.5 is refused.
  if (auto it = v.find("size"); it != v.end()) {
    auto size = flexInt64(rawText(*it));
    if (!size) return core::Fail(size.error());
    n.Size = *size;
  }
  if (auto it = v.find("rm"); it != v.end()) n.RM = flexBool(rawText(*it));
  if (auto it = v.find("ro"); it != v.end()) n.RO = flexBool(rawText(*it));
  if (auto it = v.find("children"); it != v.end()) {
    KELPO_RETURN_IF_ERROR(readNodes(*it, where + ".children", n.Children));
  }
  return {};
}

core::Status readNodes(const json& v, const std::string& where, std::vector<lsblkNode>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) {
    return core::Fail(core::Errorf("{}: want an array, got {}", where, v.type_name()));
  }
  // Sized before the loop so that readNode can fill each element in place.
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    KELPO_RETURN_IF_ERROR(readNode(v[i], fmt::format("{}[{}]", where, i), out[i]));
  }
  return {};
}

std::string kernelName(const lsblkNode& node) {
  return node.KName.empty() ? node.Name : node.KName;
}

// The partition label, or the file-system label when there is none; both trimmed.
std::string labelOf(const lsblkNode& node) {
  std::string label = trimmed(node.PartLabel);
  return label.empty() ? trimmed(node.Label) : label;
}

Device deviceOf(const lsblkNode& node) {
  Device d;
  d.Path = stableID(node);
  d.KernelName = kernelName(node);
  d.Model = trimmed(node.Model);
  d.Serial = trimmed(node.Serial);
  d.SizeBytes = node.Size;
  d.Removable = node.RM;
  d.Empty = isEmpty(node);
  d.Partitions = partitions(node);
  d.Bus = trimmed(node.Tran);
  // One protected partition makes the whole disk a boot disk, so Partitions has to be filled
  // first.
  for (const auto& p : d.Partitions) d.BootDisk = d.BootDisk || p.Protected;
  d.Virtual = d.KernelName.starts_with("zram");
  d.Mountpoint = trimmed(node.Mountpoint);
  d.FSType = trimmed(node.FSType);
  d.ExistingPoolID = poolIDFromMount(d.Mountpoint);
  return d;
}

}  // namespace

// -b asks for plain byte counts; without it sizes come as text like 1.8T, which flexInt64 refuses.
// The list is shared, so diskPartitions copies it before adding a device.
const std::vector<std::string>& lsblkArgs() {
  static const std::vector<std::string> args = {"-J", "-b", "-o",
                                                "NAME,KNAME,TYPE,SIZE,MODEL,SERIAL,WWN,RM,RO,"
                                                "MOUNTPOINT,FSTYPE,PARTUUID,PARTLABEL,LABEL,TRAN"};
  return args;
}

// Collects the digits as an unsigned magnitude and applies the sign last. The range is checked
// twice: against 64 unsigned bits while reading, then against int64.
core::Result<int64_t> parseInt64(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return core::Fail(core::Errorf("strconv.ParseInt: parsing {}: {}", core::Quote(text), why));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const auto d = static_cast<uint64_t>(c - '0');
    // As the usual parser does, an overflow is reported where it happens, before the
    // rest of the text is looked at.
    if (n > (kMax - d) / 10) return fail("value out of range");
    // Cannot wrap: with n at 1844674407370955161 a next digit 5 gives exactly the largest uint64,
    // while a 6 lowers the bound above to 1844674407370955160 and is refused.
    n = n * 10 + d;
  }
  constexpr auto kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative && n > kLimit) return fail("value out of range");
  // The negative side reaches one further: 9223372036854775808 passes with a minus sign and fails
  // without.
  if (negative && n > kLimit + 1) return fail("value out of range");
  // The smallest value is returned directly because its magnitude has no positive int64 to negate.
  if (negative)
    return n == kLimit + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// An absent value counts as zero: the empty text, null, and either of them in quotes.
core::Result<int64_t> flexInt64(std::string_view raw) {
  const std::string_view s = cleanRaw(raw);
  if (s.empty() || s == "null") return 0;
  auto n = parseInt64(s);
  if (!n) return core::Fail(core::Wrap(n.error(), "flexInt64 {}", core::Quote(s)));
  return *n;
}

bool flexBool(std::string_view raw) {
  const std::string_view s = cleanRaw(raw);
  return s == "1" || s == "true";
}

core::Result<std::vector<lsblkNode>> decodeLsblk(std::string_view text) {
  std::vector<lsblkNode> nodes;
  if (core::TrimSpace(text).empty()) return nodes;
  try {
    // lsblk nests a handful of levels (disk, partition, crypt, LVM). The readers
    // below recurse once per level, so a deeper document is refused before them
    // rather than let it exhaust the stack; its deep values are dropped as read.
    bool too_deep = false;
    // A label in an old code page is not UTF-8, which the decoder refuses; such bytes
    // can only sit inside strings, so replacing them keeps the rest of the document.
    const json doc = json::parse(core::ToValidUTF8(std::string(text)),
                                 [&too_deep](int depth, json::parse_event_t, json&) {
                                   too_deep = too_deep || depth > kMaxLsblkDepth;
                                   return !too_deep;
                                 });
    // Has to come before the null check: once too_deep is set, the callback also refuses the
    // enclosing values as they close, so the whole document comes back null and would pass for one
    // without devices.
    if (too_deep) {
      return core::Fail(
          core::Errorf("lsblk document: nested deeper than {} levels", kMaxLsblkDepth));
    }
    if (doc.is_null()) return nodes;
    if (!doc.is_object()) {
      return core::Fail(core::Errorf("lsblk document: want an object, got {}", doc.type_name()));
    }
    if (auto it = doc.find("blockdevices"); it != doc.end()) {
      KELPO_RETURN_IF_ERROR(readNodes(*it, "blockdevices", nodes));
    }
  } catch (const json::exception& e) {
    return core::Fail(core::Error(jsonErrorText(e)));
  }
  return nodes;
}

void Partition::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("kernel_name", KernelName);
  w.Field("size_bytes", SizeBytes);
  if (!FSType.empty()) w.Field("fstype", FSType);
  if (!PartUUID.empty()) w.Field("partuuid", PartUUID);
  if (!Label.empty()) w.Field("label", Label);
  if (!Mountpoint.empty()) w.Field("mountpoint", Mountpoint);
  if (Protected) w.Field("protected", true);
  w.EndObject();
}

// Model, serial and the removable and empty flags are written even when empty or false; the fields
// from partitions on appear only when they hold something.
void Device::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("path", Path);
  w.Field("kernel_name", KernelName);
  w.Field("model", Model);
  w.Field("serial", Serial);
  w.Field("size_bytes", SizeBytes);
  w.Field("removable", Removable);
  w.Field("empty", Empty);
  if (!Partitions.empty()) {
    w.Key("partitions").BeginArray();
    for (const auto& p : Partitions) p.WriteJSON(w);
    w.EndArray();
  }
  if (!Bus.empty()) w.Field("bus", Bus);
  if (BootDisk) w.Field("boot_disk", true);
  if (Virtual) w.Field("virtual", true);
  if (!Mountpoint.empty()) w.Field("mountpoint", Mountpoint);
  if (!FSType.empty()) w.Field("fstype", FSType);
  if (!ExistingPoolID.empty()) w.Field("existing_pool_id", ExistingPoolID);
  w.EndObject();
}

core::Result<std::vector<Device>> parseLsblk(std::string_view text) {
  auto nodes = decodeLsblk(text);
  if (!nodes) return core::Fail(core::Wrap(nodes.error(), "parse lsblk json"));
  return devicesOf(*nodes);
}

std::vector<Device> devicesOf(const std::vector<lsblkNode>& nodes) {
  std::vector<Device> devices;
  for (const auto& node : nodes) {
    // Only top-level disks become devices; loop devices are left out here, though isWholeDevice
    // counts them for the single-disk probe.
    if (node.Type == "disk") devices.push_back(deviceOf(node));
  }
  return devices;
}

core::Result<blkidInfo> blkidProbe(const core::Context& ctx, const system::Commander& cmd,
                                   const std::string& device) {
  system::Captured out = probe(ctx, cmd, "blkid", {"-p", "-o", "export", device});
  blkidInfo info;
  if (!out.ok()) {
    // A failure without output is taken as nothing recognised on the device, which is how blkid
    // answers for a blank one; a failure with output is an error.
    if (core::TrimSpace(out.Text).empty()) return info;
    return core::Fail(core::Wrap(out.Err.error(), "cannot probe {}: blkid", device));
  }
  for (const auto& line : core::SplitLines(out.Text)) {
    // Splits at the first equals sign only, so LABEL=a=b gives the label a=b.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key(line.data(), eq);
    const std::string value = line.substr(eq + 1);
    // Keys must match whole, so PART_ENTRY_TYPE is not taken for TYPE. The PART_ENTRY values come
    // from the partition table, the others from the content.
    if (key == "TYPE") info.FSType = value;
    if (key == "UUID") info.UUID = value;
    if (key == "LABEL") info.Label = value;
    if (key == "PART_ENTRY_UUID") info.PartUUID = value;
    if (key == "PART_ENTRY_NAME") info.PartLabel = value;
  }
  return info;
}

namespace {

// A disk, or a loop device standing for one: the device guard takes both as whole
// disks, so the single-disk probe sees a loop's partitions too rather than none.
bool isWholeDevice(const lsblkNode& node) { return node.Type == "disk" || node.Type == "loop"; }

// Whether udev has no record of the node that this machine has.
bool withoutUdev(const ProbeDirs& dirs, const lsblkNode& node) {
  // The dev file holds the device number, such as 8:1 and a newline, which makes the record name
  // b8:1. When it cannot be read the answer is false, so the node is not probed.
  auto dev = core::ReadFile(dirs.SysClassBlock + "/" + kernelName(node) + "/dev", 64);
  if (!dev) return false;
  const std::string record = fmt::format("{}/b{}", dirs.UdevData, core::TrimSpace(*dev));
  return ::access(record.c_str(), F_OK) != 0;
}

void fillNode(const core::Context& ctx, const system::Commander& cmd, const ProbeDirs& dirs,
              lsblkNode& node) {
  // lsblk can take these three from udev's records, so all of them blank is the first sign that a
  // record is missing. A truly blank disk looks the same, hence the second test on the record
  // itself.
  const bool blank = trimmed(node.FSType).empty() && trimmed(node.Label).empty() &&
                     trimmed(node.PartLabel).empty();
  if (!blank || !withoutUdev(dirs, node)) return;
  auto info = blkidProbe(ctx, cmd, "/dev/" + kernelName(node));
  if (!info) return;
  node.FSType = info->FSType;
  node.Label = info->Label;
  node.PartLabel = info->PartLabel;
  // PartUUID took no part in the blank test, so a value already there is kept.
  if (trimmed(node.PartUUID).empty()) node.PartUUID = info->PartUUID;
}

}  // namespace

// Changes the nodes in place, so it has to run before devicesOf or partitions copy the fields out.
// It goes one level down, to the partitions; crypt or LVM nodes below stay as lsblk gave them.
void fillFromProbe(const core::Context& ctx, const system::Commander& cmd, const ProbeDirs& dirs,
                   std::vector<lsblkNode>& nodes) {
  for (auto& node : nodes) {
    if (!isWholeDevice(node)) continue;
    fillNode(ctx, cmd, dirs, node);
    for (auto& child : node.Children) {
      if (child.Type == "part") fillNode(ctx, cmd, dirs, child);
    }
  }
}

std::vector<Partition> partitions(const lsblkNode& node) {
  std::vector<Partition> out;
  for (const auto& child : node.Children) {
    if (child.Type != "part") continue;
    Partition p;
    p.KernelName = kernelName(child);
    p.SizeBytes = child.Size;
    p.FSType = trimmed(child.FSType);
    p.PartUUID = trimmed(child.PartUUID);
    p.Label = labelOf(child);
    p.Mountpoint = trimmed(child.Mountpoint);
    p.Protected = isProtectedPart(child);
    out.push_back(std::move(p));
  }
  return out;
}

// The label is the second way in, so a system partition that is not mounted now can still be
// protected.
bool isProtectedPart(const lsblkNode& node) {
  const std::string mount = trimmed(node.Mountpoint);
  if (mount == "/" || mount == "/boot" || mount == "/boot/firmware") return true;
  return isProtectedLabel(labelOf(node));
}

// Compares exactly, case included, so callers pass a trimmed label as labelOf gives it.
bool isProtectedLabel(std::string_view label) {
  return label == "writable" || label == "system-boot" || label == "kelpo-boot" ||
         label == "kelpo-root";
}

// Kernel names such as sda can move to another disk at the next boot, so they are the last resort.
// The prefixes keep a serial and a kernel name with equal text apart.
std::string stableID(const lsblkNode& node) {
  if (std::string wwn = trimmed(node.WWN); !wwn.empty()) return wwn;
  if (std::string serial = trimmed(node.Serial); !serial.empty()) return "serial:" + serial;
  return "kname:" + kernelName(node);
}

// Any child counts as content, even a partition that is itself blank.
bool isEmpty(const lsblkNode& node) {
  return node.Children.empty() && core::TrimSpace(node.FSType).empty() &&
         core::TrimSpace(node.Mountpoint).empty();
}

// Resolves the path by text alone, without following links: /a/./b//../c/ becomes /a/c, and a/..
// becomes a single dot.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Above the root there is nothing to go up to, so /../x becomes /x, while a relative ../x
      // keeps its dots.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string poolIDFromMount(std::string_view mount) {
  if (mount.empty()) return "";
  // Cleaned first so that a trailing slash does not change the answer: kPoolsBase/p1/ gives p1,
  // while kPoolsBase itself and kPoolsBase/p1/data give the empty string.
  const std::string clean = cleanPath(mount);
  const std::string prefix = fmt::format("{}/", kPoolsBase);
  if (!clean.starts_with(prefix)) return "";
  std::string rest = clean.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string::npos) return "";
  return rest;
}

core::Result<std::vector<Partition>> diskPartitions(const core::Context& ctx,
                                                    const system::Commander& cmd,
                                                    const std::string& device,
                                                    const ProbeDirs& dirs) {
  std::vector<std::string> args = lsblkArgs();
  args.push_back(device);
  system::Captured out = probe(ctx, cmd, "lsblk", args);
  if (!out.ok()) return core::Fail(core::Wrap(out.Err.error(), "lsblk {}", device));
  auto nodes = decodeLsblk(out.Text);
  if (!nodes) return core::Fail(core::Wrap(nodes.error(), "parse lsblk json"));
  // Must come before partitions: without a udev record, a label found by blkid may be all that
  // marks a partition as protected.
  fillFromProbe(ctx, cmd, dirs, *nodes);
  for (const auto& node : *nodes) {
    if (isWholeDevice(node)) return partitions(node);
  }
  return std::vector<Partition>{};
}

// Stops at the first partition that is protected or mounted and words the reason as a clause for a
// longer message; an empty list gives false.
std::pair<bool, std::string> unsafeToClobber(const std::vector<Partition>& parts) {
  for (const auto& p : parts) {
    if (p.Protected) {
      // Named, so that an operator can tell a stale label from a disk in use.
      const std::string which =
          isProtectedLabel(p.Label)
              ? fmt::format("partition {} is labelled {}", p.KernelName, core::Quote(p.Label))
              : fmt::format("partition {} is mounted at {}", p.KernelName, p.Mountpoint);
      return {true, fmt::format("it carries protected OS partitions ({})", which)};
    }
    if (!p.Mountpoint.empty()) {
      return {true, fmt::format("partition {} is mounted at {}", p.KernelName, p.Mountpoint)};
    }
  }
  return {false, ""};
}

}  // namespace kelpo::storage

/*
 * Gathers a node's hardware and operating-system facts into one record and renders it as JSON.
 * Collect runs the callbacks of Sources and parses files below Sources.Root; each reader turns a
 * missing or unusable input into an empty, zero or absent value instead of an error.
 * DefaultSources binds the callbacks to the running system, partly through RunProbe commands. No
 * state is kept between calls. The one order that matters is in Collect: the firmware report is
 * parsed before the boot order is merged into its result.
 */
#include "internal/agent/facts/facts.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>

#include "internal/agent/buildinfo/version.h"
#include "internal/agent/facts/probe.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"

namespace kelpo::facts {
namespace {

// A longer line ends the scan of its file, as it would in a fixed-buffer scanner.
constexpr size_t kMaxScanLine = 64 * 1024;

// Joins by text alone, so `rel` must not begin with "/": an empty root gives "/proc/cpuinfo", and
// "/tmp/r" gives "/tmp/r/proc/cpuinfo".
std::string underRoot(const std::string& root, std::string_view rel) {
  std::string base = root.empty() ? std::string("/") : root;
  if (base.back() != '/') base += '/';
  base += rel;
  return base;
}

// Calls fn with each line of the file, without its "\n", until fn returns false, the
// file ends, or a line is longer than kMaxScanLine.
template <typename Fn>
void scanLines(const std::string& path, Fn&& fn) {
  // The "e" flag opens the file close-on-exec, so a child process started meanwhile by another
  // thread does not inherit it.
  std::unique_ptr<FILE, int (*)(FILE*)> f(::fopen(path.c_str(), "re"), &::fclose);
  if (!f) return;
  char* raw = nullptr;
  size_t cap = 0;
  // Holds the address of `raw`, not its value, because getline may move the buffer as it grows;
  // the destructor then frees the final one on every exit.
  struct FreeBuffer {
    char** p;
    ~FreeBuffer() { ::free(*p); }
  } free_buffer{&raw};
  for (;;) {
    ssize_t n = ::getline(&raw, &cap, f.get());
    if (n < 0) return;
    // This view points into the buffer that the next getline overwrites, so fn must copy whatever
    // it wants to keep.
    std::string_view line(raw, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() > kMaxScanLine) return;
    if (!fn(line)) return;
  }
}

// The fallback covers a missing file or a missing key only. A key with an empty value yields empty
// text, and the first matching line decides.
std::string readOS(const std::string& path, const std::string& fallback) {
  auto content = core::ReadFile(path);
  if (!content) return fallback;
  constexpr std::string_view kKey = "PRETTY_NAME=";
  for (const auto& line : core::SplitLines(*content)) {
    if (!line.starts_with(kKey)) continue;
    std::string_view v = core::TrimSpace(std::string_view(line).substr(kKey.size()));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return fallback;
}

// The value of `key` on `line`: the text after the first ":" that follows the key,
// trimmed; nothing when the line does not begin with the key or has no ":" after it.
std::optional<std::string> keyedValue(std::string_view line, std::string_view key) {
  // A case-sensitive prefix test: the key "Model" does not match "model name". For "model name\t:
  // A: B" the rest is "\t: A: B", and cutting at its first colon gives "A: B".
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = line.substr(key.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(core::TrimSpace(rest.substr(colon + 1)));
}

std::string readCPUModel(const std::string& path) {
  auto content = core::ReadFile(path);
  if (!content) return {};
  for (const auto& line : core::SplitLines(*content)) {
    // The keys are tried on one line before moving to the next, so file order beats key order: a
    // "Hardware" line above a "Model" line wins.
    for (std::string_view key : {"model name", "Model", "Hardware"}) {
      if (auto v = keyedValue(line, key)) return *v;
    }
  }
  return {};
}

// Returning true from the callback moves on to the next line, so a malformed entry does not hide a
// later good one. "MemTotal: 8038292 kB" gives 8038292 * 1024 = 8231211008; the unit word is not
// checked.
int64_t readMemTotal(const std::string& path) {
  int64_t total = 0;
  constexpr std::string_view kKey = "MemTotal:";
  scanLines(path, [&](std::string_view line) {
    if (!line.starts_with(kKey)) return true;
    auto fields = core::Fields(line.substr(kKey.size()));
    if (fields.empty()) return true;
    const std::string& f = fields[0];
    int64_t kb = 0;
    // from_chars also succeeds on a mere leading number: for "12x" it stops at the "x". Comparing
    // `end` with the end of the field rejects that.
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), kb);
    // Only a whole non-negative number whose byte count fits is usable.
    if (ec != std::errc() || end != f.data() + f.size() || kb < 0 || kb > INT64_MAX / 1024) {
      return true;
    }
    total = kb * 1024;
    return false;
  });
  return total;
}

// The vector keeps mount-table order; the set only filters out devices already met.
std::vector<Disk> readDisks(const std::string& path,
                            const std::function<int64_t(const std::string&)>& size) {
  std::vector<Disk> disks;
  std::set<std::string, std::less<>> seen;
  scanLines(path, [&](std::string_view line) {
    auto fields = core::Fields(line);
    if (fields.size() < 2) return true;
    if (!fields[0].starts_with("/dev/")) return true;
    // The first mount of a device wins; bind and repeated mounts follow it.
    if (!seen.insert(fields[0]).second) return true;
    Disk d{fields[0], fields[1], 0};
    // Runs after the duplicate check, so the size callback is asked once per listed device, for
    // the mountpoint that is kept.
    if (size) d.SizeBytes = size(d.Mountpoint);
    disks.push_back(std::move(d));
    return true;
  });
  return disks;
}

// The device-tree text is preferred; cpuinfo is consulted when that file is unreadable or blank.
std::string readBoardModel(const std::string& model_path, const std::string& cpuinfo_path) {
  if (auto content = core::ReadFile(model_path)) {
    std::string_view v = core::TrimSpace(*content);
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    // Trimmed again because spaces may stand before the NULs: "Pi 5 \0" first loses the NUL, then
    // the space.
    v = core::TrimSpace(v);
    if (!v.empty()) return std::string(v);
  }
  auto content = core::ReadFile(cpuinfo_path);
  if (!content) return {};
  for (const auto& line : core::SplitLines(*content)) {
    if (auto v = keyedValue(line, "Model")) return *v;
  }
  return {};
}

// Takes the first "CURRENT:" and the first "LATEST:" line, since a report may repeat these labels
// for further components.
std::optional<Firmware> parseFirmware(std::string_view report) {
  if (core::TrimSpace(report).empty()) return std::nullopt;
  Firmware fw;
  bool have_current = false;
  bool have_latest = false;
  for (const auto& raw : core::SplitLines(report)) {
    std::string_view line = core::TrimSpace(raw);
    // Flags are used rather than a test for empty text, so a first label with no value still
    // blocks later ones.
    if (!have_current && line.starts_with("CURRENT:")) {
      fw.BootloaderCurrent = std::string(core::TrimSpace(line.substr(8)));
      have_current = true;
    } else if (!have_latest && line.starts_with("LATEST:")) {
      fw.BootloaderLatest = std::string(core::TrimSpace(line.substr(7)));
      have_latest = true;
    }
  }
  if (fw.BootloaderCurrent.empty() && fw.BootloaderLatest.empty()) return std::nullopt;
  // Compares text for difference, not for age: "1" against "2" means an update, and so does a
  // known latest version with no current one.
  fw.UpdateAvailable = !fw.BootloaderLatest.empty() && fw.BootloaderLatest != fw.BootloaderCurrent;
  return fw;
}

std::string parseBootOrder(std::string_view config) {
  constexpr std::string_view kKey = "BOOT_ORDER=";
  for (const auto& raw : core::SplitLines(config)) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with(kKey)) return std::string(core::TrimSpace(line.substr(kKey.size())));
  }
  return {};
}

core::Result<std::string> systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return core::Fail(core::OsError("gethostname", "", errno));
  }
  return std::string(buf);
}

// Counts the CPUs in the calling thread's affinity mask, which can be fewer than the machine has.
int usableCPUs() {
  // Grow the set until the kernel's mask fits, for machines with very many CPUs.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    int rc = ::sched_getaffinity(0, size, set);
    // Saved at once, because CPU_FREE could change errno before it is tested below.
    int err = errno;
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return count;
    // EINVAL means the set was too small for the kernel's mask, so the size doubles; another error
    // would not be cured by a larger set.
    if (rc != 0 && err != EINVAL) break;
  }
  // The fallback counts online processors and reports at least 1.
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

int64_t statfsSize(const std::string& mountpoint) {
  struct statfs st {};
  if (::statfs(mountpoint.c_str(), &st) != 0) return 0;
  // Multiplied as unsigned 64-bit values: 1000 blocks of 4096 bytes give 4096000. This is the
  // total size, not the free space.
  return static_cast<int64_t>(static_cast<uint64_t>(st.f_blocks) *
                              static_cast<uint64_t>(st.f_bsize));
}

}  // namespace

void Disk::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("device", Device);
  w.Field("mountpoint", Mountpoint);
  w.Field("size_bytes", SizeBytes);
  w.EndObject();
}

void Firmware::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  if (!BootloaderCurrent.empty()) w.Field("bootloader_current", BootloaderCurrent);
  if (!BootloaderLatest.empty()) w.Field("bootloader_latest", BootloaderLatest);
  if (UpdateAvailable) w.Field("update_available", true);
  if (!BootOrder.empty()) w.Field("boot_order", BootOrder);
  w.EndObject();
}

// Keys appear in the order of these calls, and the tests compare the exact text, so reordering
// them changes the output.
void Facts::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("hostname", Hostname);
  w.Field("os", OS);
  w.Field("arch", Arch);
  w.Field("cpu_cores", CPUCores);
  w.Field("cpu_model", CPUModel);
  w.Field("mem_total_bytes", MemTotalBytes);
  w.Key("disks");
  if (Disks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : Disks) d.WriteJSON(w);
    w.EndArray();
  }
  w.Field("reboot_pending", RebootPending);
  if (Firmware) {
    w.Key("firmware");
    Firmware->WriteJSON(w);
  }
  if (!BoardModel.empty()) w.Field("board_model", BoardModel);
  if (!RootSource.empty()) w.Field("root_source", RootSource);
  w.EndObject();
}

Sources DefaultSources() {
  Sources s;
  s.Hostname = systemHostname;
  s.NumCPU = usableCPUs;
  s.OSName = "linux";
  s.ArchName = std::string(buildinfo::kBuildArch);
  s.DiskSize = statfsSize;
  // The three commands run one after another inside Collect, each with its own limit, so a slow
  // system can hold the caller for about fifteen seconds.
  s.Firmware = [] { return RunProbe("rpi-eeprom-update", {}, ProbeOutput::kCombined); };
  s.RootSource = [] { return RunProbe("findmnt", {"-no", "SOURCE", "/"}, ProbeOutput::kStdout); };
  s.BootOrder = [] { return RunProbe("rpi-eeprom-config", {}, ProbeOutput::kStdout); };
  return s;
}

// Each callback is tested before use because calling an empty std::function throws.
Facts Collect(const Sources& sources) {
  Facts f;
  if (sources.NumCPU) f.CPUCores = sources.NumCPU();
  if (sources.Hostname) {
    if (auto h = sources.Hostname()) f.Hostname = std::move(*h);
  }
  f.OS = readOS(underRoot(sources.Root, "etc/os-release"), sources.OSName);
  f.Arch = sources.ArchName;
  f.CPUModel = readCPUModel(underRoot(sources.Root, "proc/cpuinfo"));
  f.MemTotalBytes = readMemTotal(underRoot(sources.Root, "proc/meminfo"));
  f.Disks = readDisks(underRoot(sources.Root, "proc/mounts"), sources.DiskSize);
  struct stat st {};
  // Only the marker's existence counts; its contents are not read.
  f.RebootPending = ::stat(underRoot(sources.Root, "var/run/reboot-required").c_str(), &st) == 0;
  f.BoardModel = readBoardModel(underRoot(sources.Root, "proc/device-tree/model"),
                                underRoot(sources.Root, "proc/cpuinfo"));
  if (sources.Firmware) f.Firmware = parseFirmware(sources.Firmware());
  if (sources.RootSource) f.RootSource = std::string(core::TrimSpace(sources.RootSource()));
  if (sources.BootOrder) {
    std::string order = parseBootOrder(sources.BootOrder());
    if (!order.empty()) {
      // Creates the record when the report gave none, so that a boot order alone is still
      // reported. This has to follow the report parsing, whose assignment would overwrite it.
      if (!f.Firmware) f.Firmware.emplace();
      f.Firmware->BootOrder = std::move(order);
    }
  }
  return f;
}

std::string CollectFactsJSON(const Sources& sources) {
  core::JsonWriter w;
  Collect(sources).WriteJSON(w);
  return w.Take();
}

}  // namespace kelpo::facts

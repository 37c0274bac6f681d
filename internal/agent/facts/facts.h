// Node facts: the basic hardware and operating-system description of this node, as
// the collect-node-facts task result, the facts of the registration message and the
// input of the facts state document. Collecting never fails: a source that cannot be
// read leaves its field empty, zero or absent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"

namespace kelpo::facts {

// Disk is one mounted block device.
struct Disk {
  std::string Device;      // first field of the mount-table line, under /dev/
  std::string Mountpoint;  // second field of that line
  int64_t SizeBytes = 0;   // block count times block size; 0 when unknown

  void WriteJSON(core::JsonWriter& w) const;
  bool operator==(const Disk&) const = default;
};

// Firmware holds the Raspberry Pi bootloader facts; every key is left out of the JSON
// when empty or false.
struct Firmware {
  std::string BootloaderCurrent;
  std::string BootloaderLatest;
  bool UpdateAvailable = false;
  std::string BootOrder;  // hexadecimal digit string, as configured

  void WriteJSON(core::JsonWriter& w) const;
  bool operator==(const Firmware&) const = default;
};

struct Facts {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  int CPUCores = 0;
  std::string CPUModel;
  int64_t MemTotalBytes = 0;
  std::vector<Disk> Disks;  // JSON null when empty
  bool RebootPending = false;
  std::optional<facts::Firmware> Firmware;  // left out when absent
  std::string BoardModel;                   // left out when empty
  std::string RootSource;                   // left out when empty

  void WriteJSON(core::JsonWriter& w) const;
};

// Sources says where each fact comes from, so that collection can run against a
// fixture directory and stub functions. An empty function is absent: an absent
// DiskSize leaves sizes at 0; an absent Firmware, RootSource or BootOrder is not
// gathered; an absent Hostname or NumCPU leaves its field empty or zero.
struct Sources {
  // Prefix of every file read; empty means "/".
  std::string Root;
  std::function<core::Result<std::string>()> Hostname;
  std::function<int()> NumCPU;
  // The fallback of the OS field when os-release gives none.
  std::string OSName;
  std::string ArchName;
  std::function<int64_t(const std::string& mountpoint)> DiskSize;
  // The bootloader update tool's report (standard output and error).
  std::function<std::string()> Firmware;
  // The device holding the root file system.
  std::function<std::string()> RootSource;
  // The bootloader configuration.
  std::function<std::string()> BootOrder;
};

// DefaultSources reads the running system: the kernel's host name, the processors
// usable by this process, statfs sizes, and the commands "rpi-eeprom-update",
// "findmnt -no SOURCE /" and "rpi-eeprom-config", each limited to five seconds.
Sources DefaultSources();

// Collect gathers the facts from `sources`. Safe to call from any thread.
Facts Collect(const Sources& sources);

// CollectFactsJSON is Collect as compact JSON text, for the registration message.
// The canonical writer cannot fail on this record, so the text is never empty.
std::string CollectFactsJSON(const Sources& sources);

}  // namespace kelpo::facts

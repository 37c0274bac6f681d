// FactsState, the "facts" document: the node's hardware and operating system, as the
// collect-node-facts probe reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nodestate/state.h"

namespace kelpo::nodestate {

struct FactsDisk {
  std::string Device;
  std::string Mountpoint;
  int64_t SizeBytes = 0;

  bool operator==(const FactsDisk&) const = default;
};

// FactsFirmware: every key is left out when empty or false.
struct FactsFirmware {
  std::string BootloaderCurrent;
  std::string BootloaderLatest;
  bool UpdateAvailable = false;
  std::string BootOrder;

  bool operator==(const FactsFirmware&) const = default;
};

// FactsState: the digest view coarsens each disk's size to whole gibibytes; the
// memory size is taken as it is.
struct FactsState : State {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  int CPUCores = 0;
  std::string CPUModel;  // left out when empty
  int64_t MemTotalBytes = 0;
  std::vector<FactsDisk> Disks;  // left out when empty
  bool RebootPending = false;
  std::optional<FactsFirmware> Firmware;  // left out when absent
  std::string BoardModel;                 // left out when empty
  std::string RootSource;                 // left out when empty

  std::string Digest() const override;
  core::Result<std::string> Payload() const override;
  // Decodes a collect-node-facts result: keys it does not know are ignored, missing
  // or null ones leave their field empty.
  [[nodiscard]] static core::Result<FactsState> FromJSON(std::string_view text);
  bool operator==(const FactsState& other) const;
};

// By Device, ascending byte-wise; equal devices in no defined order.
std::vector<FactsDisk> sortedFactsDisks(const std::vector<FactsDisk>& disks);

namespace internal {
// The canonical JSON of the document's digest view.
std::string digestView(const FactsState& s);
}  // namespace internal

}  // namespace kelpo::nodestate

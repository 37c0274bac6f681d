// StorageState, the "storage" document: the candidate disks of the storage-discover
// probe, with their partitions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nodestate/state.h"

namespace kelpo::nodestate {

struct StoragePartition {
  std::string KernelName;
  int64_t SizeBytes = 0;
  std::string FSType;      // left out when empty
  std::string PartUUID;    // left out when empty
  std::string Label;       // left out when empty
  std::string Mountpoint;  // left out when empty
  bool Protected = false;  // left out when false

  bool operator==(const StoragePartition&) const = default;
};

struct StorageDevice {
  std::string Path;
  std::string KernelName;
  std::string Model;   // left out when empty
  std::string Serial;  // left out when empty
  int64_t SizeBytes = 0;
  bool Removable = false;
  bool Empty = false;
  std::string Bus;                           // left out when empty
  bool BootDisk = false;                     // left out when false
  bool Virtual = false;                      // left out when false
  std::vector<StoragePartition> Partitions;  // left out when empty
  std::string Mountpoint;                    // left out when empty
  std::string FSType;                        // left out when empty
  std::string ExistingPoolID;                // left out when empty

  bool operator==(const StorageDevice&) const = default;
};

// StorageState: the payload always holds "devices" ([] when empty). The digest is
// taken over a JSON array of device views, which leave out models, serials and
// partition labels and coarsen sizes to whole gibibytes.
struct StorageState : State {
  std::vector<StorageDevice> Devices;

  std::string Digest() const override;
  core::Result<std::string> Payload() const override;
  // Decodes a storage-discover result: keys it does not know are ignored, missing or
  // null ones leave their field empty.
  [[nodiscard]] static core::Result<StorageState> FromJSON(std::string_view text);
  bool operator==(const StorageState& other) const;
};

// The sort key of a partition: PartUUID when it is not empty, else KernelName.
std::string storagePartitionKey(const StoragePartition& p);

// By storagePartitionKey, ascending byte-wise; equal keys in no defined order.
std::vector<StoragePartition> sortedStoragePartitions(const std::vector<StoragePartition>& parts);
// By Path, ascending byte-wise, each device's partitions sorted first.
std::vector<StorageDevice> sortedStorageDevices(const std::vector<StorageDevice>& devices);

namespace internal {

// The digest views refer to the texts of the document they were projected from, which
// must outlive them: a view is encoded once, straight after it is built.
struct StoragePartitionView {
  std::string_view KernelName;
  int64_t SizeBucket = 0;
  std::string_view FSType;
  std::string_view PartUUID;
  std::string_view Mountpoint;
  bool Protected = false;

  bool operator==(const StoragePartitionView&) const = default;
};

struct StorageDeviceView {
  std::string_view Path;
  std::string_view KernelName;
  int64_t SizeBucket = 0;
  bool Removable = false;
  bool Empty = false;
  std::string_view Bus;
  bool BootDisk = false;
  bool Virtual = false;
  std::string_view Mountpoint;
  std::string_view FSType;
  std::string_view ExistingPoolID;
  std::vector<StoragePartitionView> Partitions;

  bool operator==(const StorageDeviceView&) const = default;
};

// projectStorageDevice is one device's digest view, its partitions in sorted order; it
// refers to d's texts.
StorageDeviceView projectStorageDevice(const StorageDevice& d);

// The canonical JSON of the document's digest view.
std::string digestView(const StorageState& s);

}  // namespace internal

}  // namespace kelpo::nodestate

/*
 * Encodes, decodes and compares the storage document, a list of devices that each hold partitions.
 * Payload and Digest both need two levels of sorting: devices by path and, within each, partitions
 * by their own key. Payload sorts a copy if needed, whereas Digest builds views over pointers in
 * sorted order and copies no device. Those views borrow the document's strings, so it has to stay
 * alive and unchanged until the view is encoded.
 */
#include "pkg/nodestate/storage.h"

#include <algorithm>

#include "pkg/nodestate/bucket.h"
#include "pkg/nodestate/digest.h"
#include "pkg/nodestate/record.h"

namespace kelpo::nodestate {

using internal::StorageDeviceView;
using internal::StoragePartitionView;

namespace {

// The sort key as a reference, so that comparing allocates nothing.
const std::string& partitionKey(const StoragePartition& p) {
  // Both kinds of key meet in one ordering: a partition with PartUUID "1a2b" sorts before one with
  // no PartUUID and kernel name "sda1", since '1' is below 's'.
  return p.PartUUID.empty() ? p.KernelName : p.PartUUID;
}

const std::string& byPath(const StorageDevice& d) { return d.Path; }

std::vector<StorageDeviceView> view(const StorageState& s) {
  std::vector<StorageDeviceView> out;
  out.reserve(s.Devices.size());
  // The pointers lead into s itself, which keeps the borrowed strings valid after the return;
  // projecting from a sorted local copy would leave them dangling.
  for (const StorageDevice* d : record::inOrder(s.Devices, byPath)) {
    out.push_back(internal::projectStorageDevice(*d));
  }
  return out;
}

// True only when both levels are in order; empty and one-element lists count as sorted.
bool isSorted(const StorageState& s) {
  if (!record::isSortedBy(s.Devices, byPath)) return false;
  return std::all_of(s.Devices.begin(), s.Devices.end(), [](const StorageDevice& d) {
    return record::isSortedBy(d.Partitions, partitionKey);
  });
}

// The payload's text; the devices are copied only when they need sorting.
std::string payloadText(const StorageState& s) {
  if (isSorted(s)) return record::canonicalJSON(s);
  // The document is const and may be shared between threads, so the sorting happens in a copy.
  // Either level can go first, because a device carries its partitions along when it moves.
  StorageState out = s;
  for (auto& d : out.Devices) record::sortInPlace(d.Partitions, partitionKey);
  record::sortInPlace(out.Devices, byPath);
  return record::canonicalJSON(out);
}

}  // namespace

namespace record {
template <>
struct Schema<StoragePartition> {
  using P = StoragePartition;
  // Size is written even when zero, the protected flag only when true: a partition "sda1" of 512
  // bytes with nothing else set becomes {"kernel_name":"sda1","size_bytes":512}.
  static constexpr auto fields =
      std::make_tuple(always("kernel_name", &P::KernelName), always("size_bytes", &P::SizeBytes),
                      omitEmpty("fstype", &P::FSType), omitEmpty("partuuid", &P::PartUUID),
                      omitEmpty("label", &P::Label), omitEmpty("mountpoint", &P::Mountpoint),
                      omitEmpty("protected", &P::Protected));
};
template <>
struct Schema<StorageDevice> {
  using D = StorageDevice;
  static constexpr auto fields = std::make_tuple(
      always("path", &D::Path), always("kernel_name", &D::KernelName),
      omitEmpty("model", &D::Model), omitEmpty("serial", &D::Serial),
      always("size_bytes", &D::SizeBytes), always("removable", &D::Removable),
      always("empty", &D::Empty), omitEmpty("bus", &D::Bus), omitEmpty("boot_disk", &D::BootDisk),
      omitEmpty("virtual", &D::Virtual), omitEmpty("partitions", &D::Partitions),
      omitEmpty("mountpoint", &D::Mountpoint), omitEmpty("fstype", &D::FSType),
      omitEmpty("existing_pool_id", &D::ExistingPoolID));
};
template <>
struct Schema<StorageState> {
  // With omitEmpty a document without devices would encode as {} instead of {"devices":[]}.
  // Equality also goes through this list, so a member added to StorageState is ignored by it until
  // declared here.
  static constexpr auto fields = std::make_tuple(always("devices", &StorageState::Devices));
};
template <>
struct Schema<StoragePartitionView> {
  using P = StoragePartitionView;
  static constexpr auto fields = std::make_tuple(
      always("kernel_name", &P::KernelName), always("size_bucket", &P::SizeBucket),
      omitEmpty("fstype", &P::FSType), omitEmpty("partuuid", &P::PartUUID),
      omitEmpty("mountpoint", &P::Mountpoint), omitEmpty("protected", &P::Protected));
};
template <>
struct Schema<StorageDeviceView> {
  using D = StorageDeviceView;
  // This order shapes the digested text and is separate from the payload's: partitions come last
  // here but before the mount point there.
  static constexpr auto fields = std::make_tuple(
      always("path", &D::Path), always("kernel_name", &D::KernelName),
      always("size_bucket", &D::SizeBucket), always("removable", &D::Removable),
      always("empty", &D::Empty), omitEmpty("bus", &D::Bus), omitEmpty("boot_disk", &D::BootDisk),
      omitEmpty("virtual", &D::Virtual), omitEmpty("mountpoint", &D::Mountpoint),
      omitEmpty("fstype", &D::FSType), omitEmpty("existing_pool_id", &D::ExistingPoolID),
      omitEmpty("partitions", &D::Partitions));
};
}  // namespace record

std::string storagePartitionKey(const StoragePartition& p) { return partitionKey(p); }

std::vector<StoragePartition> sortedStoragePartitions(const std::vector<StoragePartition>& parts) {
  return record::sortedCopy(parts, partitionKey);
}

std::vector<StorageDevice> sortedStorageDevices(const std::vector<StorageDevice>& devices) {
  std::vector<StorageDevice> out = record::sortedCopy(devices, byPath);
  // Works on the copy made above, so the caller's partitions keep their order.
  for (auto& d : out) record::sortInPlace(d.Partitions, partitionKey);
  return out;
}

StorageDeviceView internal::projectStorageDevice(const StorageDevice& d) {
  StorageDeviceView v;
  v.Path = d.Path;
  v.KernelName = d.KernelName;
  // The exact byte count stays out of the view, so sizes that fall into the same bucket give the
  // same digest.
  v.SizeBucket = bucketSize(d.SizeBytes);
  v.Removable = d.Removable;
  v.Empty = d.Empty;
  v.Bus = d.Bus;
  v.BootDisk = d.BootDisk;
  v.Virtual = d.Virtual;
  v.Mountpoint = d.Mountpoint;
  v.FSType = d.FSType;
  v.ExistingPoolID = d.ExistingPoolID;
  v.Partitions.reserve(d.Partitions.size());
  for (const StoragePartition* p : record::inOrder(d.Partitions, partitionKey)) {
    // Positional too: file system type, PartUUID and mount point are neighbours of one type, so a
    // swap would compile unnoticed.
    v.Partitions.push_back({p->KernelName, bucketSize(p->SizeBytes), p->FSType, p->PartUUID,
                            p->Mountpoint, p->Protected});
  }
  return v;
}

std::string StorageState::Digest() const { return digestHex(view(*this)); }

core::Result<std::string> StorageState::Payload() const { return payloadText(*this); }

// The text "null" or an object without "devices" yields an empty list, and a null list element
// yields a default device. A size of 9223372036854775808 in the first device fails with
// "devices[0].size_bytes: 9223372036854775808 does not fit".
core::Result<StorageState> StorageState::FromJSON(std::string_view text) {
  return record::fromJSON<StorageState>(text);
}

// Stricter than comparing digests: models, serials, labels, exact sizes and the stored order of
// both lists count.
bool StorageState::operator==(const StorageState& other) const {
  return record::equal(*this, other);
}

// Builds the same view as Digest but returns its text, which shows the field behind a changed
// digest.
std::string internal::digestView(const StorageState& s) { return record::canonicalJSON(view(s)); }

}  // namespace kelpo::nodestate

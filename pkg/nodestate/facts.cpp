/*
 * Encodes the node's facts as a payload with full disk sizes and as a digest view with sizes in
 * whole GiB, over which the digest is taken. view() copies the document into FactsView, and the
 * Schema tables give the key names and their order for both texts, and for decoding. Payload and
 * view both take the disks by device, so the order a probe reports them in does not matter while
 * devices differ.
 */
#include "pkg/nodestate/facts.h"

#include "pkg/nodestate/bucket.h"
#include "pkg/nodestate/digest.h"
#include "pkg/nodestate/record.h"

namespace kelpo::nodestate {
namespace {

struct FactsDiskView {
  std::string Device;
  std::string Mountpoint;
  int64_t SizeBucket = 0;
};

// A new field of FactsState reaches the digest only when it is added here, in view() and in
// Schema<FactsView>.
struct FactsView {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  int CPUCores = 0;
  std::string CPUModel;
  int64_t MemTotalBytes = 0;
  std::vector<FactsDiskView> Disks;
  bool RebootPending = false;
  std::optional<FactsFirmware> Firmware;
  std::string BoardModel;
  std::string RootSource;
};

const std::string& byDevice(const FactsDisk& d) { return d.Device; }

FactsView view(const FactsState& s) {
  // Filled by position, so the order must be that of FactsView's members; two texts swapped here
  // would still compile.
  FactsView v{s.Hostname,      s.OS, s.Arch,          s.CPUCores, s.CPUModel,
              s.MemTotalBytes, {},   s.RebootPending, s.Firmware, s.BoardModel,
              s.RootSource};
  v.Disks.reserve(s.Disks.size());
  // inOrder hands out pointers in device order, so the caller's list stays as it is. A size of
  // 3221225477 (3 GiB and 5 bytes) goes in as 3221225472.
  for (const FactsDisk* d : record::inOrder(s.Disks, byDevice)) {
    v.Disks.push_back({d->Device, d->Mountpoint, bucketSize(d->SizeBytes)});
  }
  return v;
}

}  // namespace

namespace record {
template <>
struct Schema<FactsDisk> {
  static constexpr auto fields = std::make_tuple(always("device", &FactsDisk::Device),
                                                 always("mountpoint", &FactsDisk::Mountpoint),
                                                 always("size_bytes", &FactsDisk::SizeBytes));
};
// Serves payload and view alike, as FactsView holds the same FactsFirmware: a key added here
// changes the digests too.
template <>
struct Schema<FactsFirmware> {
  static constexpr auto fields =
      std::make_tuple(omitEmpty("bootloader_current", &FactsFirmware::BootloaderCurrent),
                      omitEmpty("bootloader_latest", &FactsFirmware::BootloaderLatest),
                      omitEmpty("update_available", &FactsFirmware::UpdateAvailable),
                      omitEmpty("boot_order", &FactsFirmware::BootOrder));
};
template <>
struct Schema<FactsState> {
  static constexpr auto fields = std::make_tuple(
      always("hostname", &FactsState::Hostname), always("os", &FactsState::OS),
      always("arch", &FactsState::Arch), always("cpu_cores", &FactsState::CPUCores),
      omitEmpty("cpu_model", &FactsState::CPUModel),
      always("mem_total_bytes", &FactsState::MemTotalBytes), omitEmpty("disks", &FactsState::Disks),
      always("reboot_pending", &FactsState::RebootPending),
      omitEmpty("firmware", &FactsState::Firmware),
      omitEmpty("board_model", &FactsState::BoardModel),
      omitEmpty("root_source", &FactsState::RootSource));
};
template <>
struct Schema<FactsDiskView> {
  static constexpr auto fields = std::make_tuple(always("device", &FactsDiskView::Device),
                                                 always("mountpoint", &FactsDiskView::Mountpoint),
                                                 always("size_bucket", &FactsDiskView::SizeBucket));
};
// The keys are those of Schema<FactsState>; the two texts differ inside disks, where size_bucket
// takes the place of size_bytes.
template <>
struct Schema<FactsView> {
  static constexpr auto fields = std::make_tuple(
      always("hostname", &FactsView::Hostname), always("os", &FactsView::OS),
      always("arch", &FactsView::Arch), always("cpu_cores", &FactsView::CPUCores),
      omitEmpty("cpu_model", &FactsView::CPUModel),
      always("mem_total_bytes", &FactsView::MemTotalBytes), omitEmpty("disks", &FactsView::Disks),
      always("reboot_pending", &FactsView::RebootPending),
      omitEmpty("firmware", &FactsView::Firmware), omitEmpty("board_model", &FactsView::BoardModel),
      omitEmpty("root_source", &FactsView::RootSource));
};
}  // namespace record

std::vector<FactsDisk> sortedFactsDisks(const std::vector<FactsDisk>& disks) {
  return record::sortedCopy(disks, byDevice);
}

// The view is built and encoded anew on each call; nothing is kept that a later change to a field
// could make stale.
std::string FactsState::Digest() const { return digestHex(view(*this)); }

core::Result<std::string> FactsState::Payload() const {
  return record::canonicalJSONSorted(*this, &FactsState::Disks, byDevice);
}

core::Result<FactsState> FactsState::FromJSON(std::string_view text) {
  return record::fromJSON<FactsState>(text);
}

bool FactsState::operator==(const FactsState& other) const { return record::equal(*this, other); }

std::string internal::digestView(const FactsState& s) { return record::canonicalJSON(view(s)); }

}  // namespace kelpo::nodestate

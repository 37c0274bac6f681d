// Tests of the five state documents: payloads and digest views against hand-written
// canonical texts in testdata, digests against the values sha256sum computed from
// those texts (testdata/views.sha256), what a digest ignores and what it sees, and the
// decoder that producers use, which shares each record's one field declaration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "internal/testing/fixture.h"
#include "pkg/nodestate/apt.h"
#include "pkg/nodestate/bucket.h"
#include "pkg/nodestate/facts.h"
#include "pkg/nodestate/k3s.h"
#include "pkg/nodestate/overlay.h"
#include "pkg/nodestate/storage.h"

namespace kelpo::nodestate {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string fixture(const std::string& name) {
  return testing::ReadFixture(KELPO_TESTDATA_DIR, name);
}

// The digests sha256sum gave for the view files, by file name.
const std::map<std::string, std::string>& goldenDigests() {
  // Built on the first call and kept, so views.sha256 is read once for all tests of the process.
  static const std::map<std::string, std::string> digests = [] {
    std::map<std::string, std::string> out;
    std::istringstream in(fixture("views.sha256"));
    for (std::string digest, name; in >> digest >> name;) out[name] = digest;
    return out;
  }();
  return digests;
}

// The disks are out of device order, so the fixtures also check the sorting. 3221225477 is 3 GiB
// and 5 bytes and shows the rounding; 8000000000 is no whole number of GiB, so a coarsened memory
// size would show. The <, > and & in the CPU model check how the writer treats them.
FactsState factsDoc() {
  FactsState s;
  s.Hostname = "node-1";
  s.OS = "Debian GNU/Linux 12 (bookworm)";
  s.Arch = "arm64";
  s.CPUCores = 4;
  s.CPUModel = "Cortex-A72 <rev 3> & co";
  s.MemTotalBytes = 8000000000;
  s.Disks = {{"/dev/sdb1", "/data", 3221225477}, {"/dev/mmcblk0p2", "/", 31000000000}};
  s.RebootPending = true;
  s.Firmware = FactsFirmware{"2024-01-01", "2024-05-01", true, "0xf41"};
  s.BoardModel = "Raspberry Pi 4 Model B Rev 1.4";
  s.RootSource = "/dev/mmcblk0p2";
  return s;
}

FactsState factsMinimalDoc() {
  FactsState s;
  s.OS = "linux";
  s.Arch = "amd64";
  s.CPUCores = 1;
  return s;
}

// Given in reverse name order: sorted it is bash, curl, zlib1g. Only curl has a candidate version,
// so the key is both written and left out within one list.
AptState aptDoc() {
  AptState s;
  s.Packages = {{"zlib1g", "1:1.2.13.dfsg-1", "", false},
                {"curl", "7.88.1-10+deb12u5", "7.88.1-10+deb12u8", true},
                {"bash", "5.2.15-2+b7", "", false}};
  s.AutoremovableCount = 2;
  return s;
}

// Other tests reach into this document by position: Devices[0] is zram0, [1] is sda, [2] is sdb,
// and sda's Partitions[0] is sda2. Reordering the lists or changing the sizes of sda breaks their
// arithmetic.
StorageState storageDoc() {
  StorageDevice sda;
  sda.Path = "serial:S3Z9NB0K";
  sda.KernelName = "sda";
  sda.Model = "Samsung SSD 870";
  sda.Serial = "S3Z9NB0K";
  sda.SizeBytes = 500107862016;
  sda.Bus = "sata";
  sda.BootDisk = true;
  // One partition without a partuuid, sorted by its kernel name among the others.
  sda.Partitions = {
      {"sda2", 499570991104, "ext4", "", "writable", "/", true},
      {"sda1", 536870912, "vfat", "0f1e-02", "system-boot", "/boot/firmware", true},
      {"sda3", 1048576, "", "0f1e-01", "", "", false},
  };
  StorageDevice zram;
  zram.Path = "kname:zram0";
  zram.KernelName = "zram0";
  zram.SizeBytes = 4294967296;
  zram.Empty = true;
  zram.Virtual = true;
  StorageDevice sdb;
  sdb.Path = "0x5000c500a1b2c3d4";
  sdb.KernelName = "sdb";
  sdb.Model = "WDC <WD40EFRX> & Co";
  sdb.Serial = "WD-123";
  sdb.SizeBytes = 4000787030016;
  sdb.Removable = true;
  sdb.Bus = "usb";
  sdb.Mountpoint = "/var/lib/kelpo/storage/pools/p1";
  sdb.FSType = "xfs";
  sdb.ExistingPoolID = "p1";
  StorageState s;
  s.Devices = {zram, sda, sdb};
  return s;
}

// The one document with a byte that is not UTF-8, the last of BinaryVersion; it is why the round
// trip needs afterRoundTrip.
K3sState k3sDoc() {
  K3sState s;
  s.Role = "worker";
  s.ServiceName = "k3s-agent";
  s.ServiceActive = true;
  s.ServiceEnabled = true;
  s.BinaryPresent = true;
  s.BinaryVersion = "k3s version v1.30.4+k3s1 (98262b5d)\xff";  // invalid UTF-8
  s.RogueServerChecked = true;
  s.StaleCA = true;
  s.HubOverlayIP = "10.10.0.1";
  s.HubReachable = true;
  s.HubReachChecked = true;
  s.Verdict = "down";
  s.Reason =
      "stale cluster CA (x509: certificate signed by unknown authority in the k3s-agent journal)";
  return s;
}

// Peers[0] is fresh and has an endpoint; Peers[1] is stale, without an endpoint and with the age
// -1. The change tests rely on these positions.
OverlayState overlayDoc() {
  OverlayState s;
  s.Interface = "wg0";
  s.InterfaceUp = true;
  s.Address = "10.10.0.5/24";
  s.ExpectedAddress = "10.10.0.5/24";
  s.AddressOK = true;
  s.Peers = {
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", "203.0.113.10:51820", "10.10.0.0/24", 12,
       false},
      {"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=", "", "10.10.0.7/32", -1, true},
  };
  s.HubOverlayIP = "10.10.0.1";
  s.Verdict = "degraded";
  s.Reason = "1 peer(s) with a stale handshake";
  return s;
}

// One document of the golden table, behind the interface, with its view and its
// decoder reached through its type.
struct Golden {
  std::string name;  // testdata/NAME.payload.json and NAME.view.json
  std::shared_ptr<const State> doc;
  std::function<std::string()> view;
  // Decodes the payload into the document's type and checks the copy against it.
  std::function<void(const std::string&)> checkDecode;
};

// What a decoded payload must give back: the same text, except that an invalid byte,
// which the payload carries as the escape \ufffd, has become the character U+FFFD,
// which the encoder writes as it is. From there on the round trip is exact.
std::string afterRoundTrip(std::string payload) {
  // Each pass turns one six-character escape into three bytes. The replacement holds no backslash,
  // so the loop comes to an end.
  for (size_t at; (at = payload.find("\\ufffd")) != std::string::npos;) {
    payload.replace(at, 6, "\xEF\xBF\xBD");
  }
  return payload;
}

template <class Doc>
Golden golden(std::string name, Doc doc) {
  // Held by a shared_ptr because Golden values are copied into the test parameters: doc and the
  // view lambda share one instance that lives as long as any copy.
  auto p = std::make_shared<const Doc>(doc);
  return Golden{std::move(name), p, [p] { return internal::digestView(*p); },
                [](const std::string& payload) {
                  // Doc is known only here; once in a Golden, the document is a plain State. A
                  // failed ASSERT leaves just this lambda, not the test that called it.
                  auto back = Doc::FromJSON(payload);
                  ASSERT_TRUE(back.has_value()) << back.error().Message();
                  EXPECT_EQ(*back->Payload(), afterRoundTrip(payload));
                  // The copy has its lists in payload order and U+FFFD for bad bytes, so it may
                  // differ from the original; the exact comparison is therefore made between the
                  // first and the second decode.
                  auto again = Doc::FromJSON(*back->Payload());
                  ASSERT_TRUE(again.has_value()) << again.error().Message();
                  EXPECT_TRUE(*again == *back);
                }};
}

// Each name is at once the stem of the fixture files, the key into views.sha256 and, with its
// dashes replaced, the test's name; a new document needs its files and its digest line too.
std::vector<Golden> goldens() {
  return {golden("facts", factsDoc()),     golden("facts-minimal", factsMinimalDoc()),
          golden("apt", aptDoc()),         golden("apt-empty", AptState{}),
          golden("storage", storageDoc()), golden("storage-empty", StorageState{}),
          golden("k3s", k3sDoc()),         golden("overlay", overlayDoc())};
}

class GoldenTest : public ::testing::TestWithParam<Golden> {};

// Text and digest are checked apart: the view must be the fixture's text, and the digest the value
// another program computed from that file. So a wrong hash and a wrong view can be told from each
// other.
TEST_P(GoldenTest, PayloadViewAndDigestMatchTheHandWrittenTexts) {
  const Golden& g = GetParam();
  auto payload = g.doc->Payload();
  ASSERT_TRUE(payload.has_value()) << payload.error().Message();
  EXPECT_EQ(*payload, fixture(g.name + ".payload.json"));
  EXPECT_EQ(g.view(), fixture(g.name + ".view.json"));

  auto want = goldenDigests().find(g.name + ".view.json");
  ASSERT_NE(want, goldenDigests().end()) << "no digest for " << g.name << " in views.sha256";
  EXPECT_EQ(g.doc->Digest(), want->second);
  EXPECT_THAT(g.doc->Digest(), MatchesRegex("[0-9a-f]{64}"));
}

// A report takes both at once; for apt with packages the digest is then taken over the
// payload's own bytes, which must be the view's.
TEST_P(GoldenTest, PayloadAndDigestTogetherGiveTheSameTexts) {
  const Golden& g = GetParam();
  auto both = g.doc->PayloadAndDigest();
  ASSERT_TRUE(both.has_value()) << both.error().Message();
  EXPECT_EQ(both->Payload, fixture(g.name + ".payload.json"));
  EXPECT_EQ(both->Digest, goldenDigests().at(g.name + ".view.json"));
}

TEST_P(GoldenTest, PayloadDecodesBackToTheSameDocument) {
  const Golden& g = GetParam();
  g.checkDecode(*g.doc->Payload());
}

INSTANTIATE_TEST_SUITE_P(Documents, GoldenTest, ::testing::ValuesIn(goldens()),
                         [](const auto& case_info) {
                           std::string n = case_info.param.name;
                           // gtest takes only letters, digits and underscores in a parameter's
                           // name, so "facts-minimal" becomes "facts_minimal".
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// For apt the empty list vanishes from the view; for storage the view is the bare list, so an
// empty document hashes "[]" and not {"devices":[]}.
TEST(DigestTest, EmptyDocumentsWriteTheirListsInThePayloadOnly) {
  EXPECT_EQ(*AptState{}.Payload(), R"({"packages":[],"autoremovable_count":0})");
  EXPECT_EQ(internal::digestView(AptState{}), R"({"autoremovable_count":0})");
  EXPECT_EQ(*StorageState{}.Payload(), R"({"devices":[]})");
  // The SHA-256 of the two characters "[]".
  EXPECT_EQ(StorageState{}.Digest(),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

// A change to a document and whether its digest must follow.
template <class Doc>
struct Change {
  std::string what;
  std::function<void(Doc&)> apply;
  // False asks for two things: the digest stays as it was, and the payload still shows the change.
  bool changes_digest;
};

template <class Doc>
void checkChanges(const Doc& base, const std::vector<Change<Doc>>& changes) {
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    Doc changed = base;
    c.apply(changed);
    ASSERT_FALSE(changed == base) << "the change changed nothing";
    if (c.changes_digest) {
      EXPECT_NE(changed.Digest(), base.Digest());
    } else {
      EXPECT_EQ(changed.Digest(), base.Digest());
      EXPECT_NE(*changed.Payload(), *base.Payload()) << "the payload must still carry it";
    }
  }
}

// Each change moves one field and leaves alone the ones that go with it: the age goes from 12 to
// 170 with Stale still false, and the flag is set with the age still 12. That shows which of the
// two the digest takes.
TEST(DigestTest, OverlayIgnoresHandshakeAgesReasonAndAddressesOfOthers) {
  checkChanges<OverlayState>(
      overlayDoc(),
      {
          {"handshake ages", [](auto& s) { s.Peers[0].LastHandshakeAgeSeconds = 170; }, false},
          {"reason", [](auto& s) { s.Reason = "2 peer(s) with a stale handshake"; }, false},
          {"expected address", [](auto& s) { s.ExpectedAddress = "10.10.0.5"; }, false},
          {"hub address", [](auto& s) { s.HubOverlayIP = "10.10.0.9"; }, false},
          {"interface name", [](auto& s) { s.Interface = "wg1"; }, false},
          {"a peer's stale flag", [](auto& s) { s.Peers[0].Stale = true; }, true},
          {"a peer's endpoint", [](auto& s) { s.Peers[1].Endpoint = "198.51.100.2:1"; }, true},
          {"verdict", [](auto& s) { s.Verdict = "healthy"; }, true},
          {"config drift", [](auto& s) { s.ConfigDrift = true; }, true},
      });
}

// A GiB is 1024 MiB and sda lies about 780 MiB above 465 GiB: 880 is still inside, 1080 is past
// the end. The partition grows by a whole GiB, which changes its bucket from any starting point.
// The last change adds a second zram0, so equal devices must not be merged into one.
TEST(DigestTest, StorageIgnoresModelSerialLabelAndSizeWithinOneGiB) {
  // sda is 465.76 GiB: 100 MiB more stays within the same whole GiB, 300 MiB does not.
  checkChanges<StorageState>(
      storageDoc(),
      {
          {"size within the GiB", [](auto& s) { s.Devices[1].SizeBytes += 100 << 20; }, false},
          {"model", [](auto& s) { s.Devices[1].Model = "Other"; }, false},
          {"serial", [](auto& s) { s.Devices[2].Serial = "X"; }, false},
          {"partition label", [](auto& s) { s.Devices[1].Partitions[0].Label = "x"; }, false},
          {"size into the next GiB", [](auto& s) { s.Devices[1].SizeBytes += 300 << 20; }, true},
          {"partition size into the next GiB",
           [](auto& s) { s.Devices[1].Partitions[0].SizeBytes += int64_t{1} << 30; }, true},
          {"partition file system", [](auto& s) { s.Devices[1].Partitions[2].FSType = "xfs"; },
           true},
          {"pool", [](auto& s) { s.Devices[2].ExistingPoolID = "p2"; }, true},
          {"a new device", [](auto& s) { s.Devices.push_back(s.Devices[0]); }, true},
      });
}

// An empty address drops its key from the payload, and that is how the payload still carries the
// change; HubReachable stays true meanwhile.
TEST(DigestTest, K3sIgnoresHubAddressAndReason) {
  checkChanges<K3sState>(k3sDoc(),
                         {
                             {"hub address", [](auto& s) { s.HubOverlayIP = ""; }, false},
                             {"reason", [](auto& s) { s.Reason = "x"; }, false},
                             {"verdict", [](auto& s) { s.Verdict = "healthy"; }, true},
                             {"hub reachable", [](auto& s) { s.HubReachable = false; }, true},
                         });
}

// Disks[0] is 5 bytes above 3 GiB, so 4096 more stays in the same bucket. Memory has no bucket,
// and one byte is enough.
TEST(DigestTest, FactsCoarsenDiskSizesButNotMemory) {
  checkChanges<FactsState>(
      factsDoc(),
      {
          {"disk size within the GiB", [](auto& s) { s.Disks[0].SizeBytes += 4096; }, false},
          {"memory by one byte", [](auto& s) { s.MemTotalBytes += 1; }, true},
          {"reboot pending", [](auto& s) { s.RebootPending = false; }, true},
          {"firmware gone", [](auto& s) { s.Firmware.reset(); }, true},
      });
}

// No row expects an unchanged digest: with packages the digest is the hash of the payload, so
// whatever the payload carries counts.
TEST(DigestTest, AptSeesEveryPackageField) {
  checkChanges<AptState>(
      aptDoc(), {
                    {"candidate", [](auto& s) { s.Packages[1].CandidateVersion = "9"; }, true},
                    {"installed", [](auto& s) { s.Packages[0].InstalledVersion = "9"; }, true},
                    {"count", [](auto& s) { s.AutoremovableCount = 0; }, true},
                });
}

// Reversing every list of a document (partitions included) changes neither its
// payload nor its digest, and leaves the caller's lists as they were.
TEST(DigestTest, PermutedListsGiveTheSamePayloadAndDigest) {
  // Compares through State, and asks PayloadAndDigest separately because apt computes its digest
  // there over the payload it has just written.
  auto same = [](const State& a, const State& b) {
    EXPECT_EQ(*a.Payload(), *b.Payload());
    EXPECT_EQ(a.Digest(), b.Digest());
    EXPECT_EQ(a.PayloadAndDigest()->Payload, *b.Payload());
    EXPECT_EQ(a.PayloadAndDigest()->Digest, b.Digest());
  };
  // factsDoc and aptDoc are unsorted and their reversals sorted, so a list that still needs
  // sorting is compared with one already in order.
  FactsState facts = factsDoc();
  std::reverse(facts.Disks.begin(), facts.Disks.end());
  same(facts, factsDoc());
  AptState apt = aptDoc();
  std::reverse(apt.Packages.begin(), apt.Packages.end());
  same(apt, aptDoc());
  OverlayState overlay = overlayDoc();
  std::reverse(overlay.Peers.begin(), overlay.Peers.end());
  same(overlay, overlayDoc());
  StorageState storage = storageDoc();
  std::reverse(storage.Devices.begin(), storage.Devices.end());
  for (auto& d : storage.Devices) std::reverse(d.Partitions.begin(), d.Partitions.end());
  same(storage, storageDoc());
  // Devices in order, the partitions of one of them not.
  storage.Devices = sortedStorageDevices(storageDoc().Devices);
  // Sorting may have moved the devices, so sda is found by its partitions rather than by index.
  auto parted = std::find_if(storage.Devices.begin(), storage.Devices.end(),
                             [](const StorageDevice& d) { return d.Partitions.size() >= 2; });
  ASSERT_NE(parted, storage.Devices.end());
  std::reverse(parted->Partitions.begin(), parted->Partitions.end());
  same(storage, storageDoc());

  const StorageState before = storageDoc();
  StorageState input = before;
  (void)input.Payload();
  (void)input.Digest();
  (void)sortedStorageDevices(input.Devices);
  EXPECT_TRUE(input == before) << "sorting changed the caller's document";
}

// The keys are "sda2", "zz", "aa" and "mmc"; byte order gives aa, mmc, sda2, zz, hence sda3, mmc,
// sda2, sda1. Partition UUIDs and kernel names are thus sorted in one sequence, not as two groups.
TEST(SortTest, PartitionsSortByPartUUIDElseKernelName) {
  auto part = [](std::string kname, std::string partuuid) {
    StoragePartition p;
    p.KernelName = std::move(kname);
    p.PartUUID = std::move(partuuid);
    return p;
  };
  std::vector<StoragePartition> parts = {part("sda2", ""), part("sda1", "zz"), part("sda3", "aa"),
                                         part("mmc", "")};
  std::vector<std::string> order;
  for (const auto& p : sortedStoragePartitions(parts)) order.push_back(p.KernelName);
  EXPECT_EQ(order, (std::vector<std::string>{"sda3", "mmc", "sda2", "sda1"}));
  EXPECT_EQ(storagePartitionKey(parts[0]), "sda2");
  EXPECT_EQ(storagePartitionKey(parts[1]), "zz");
}

TEST(SortTest, ProjectStorageDeviceKeepsWhatTheViewHolds) {
  StorageDevice d = storageDoc().Devices[1];  // sda
  internal::StorageDeviceView v = internal::projectStorageDevice(d);
  EXPECT_EQ(v.Path, "serial:S3Z9NB0K");
  EXPECT_EQ(v.SizeBucket, 465 * kGiB);
  EXPECT_TRUE(v.BootDisk);
  ASSERT_EQ(v.Partitions.size(), 3u);
  // Sorted by key the partitions are sda3 (0f1e-01), sda1 (0f1e-02) and sda2. sda3 holds 1 MiB,
  // which rounds down to 0; sda2 holds about 465.3 GiB, which gives 465.
  EXPECT_EQ(v.Partitions[0], (internal::StoragePartitionView{"sda3", 0, "", "0f1e-01", "", false}));
  EXPECT_EQ(v.Partitions[2].SizeBucket, 465 * kGiB);
}

// -5 is the case a bare mask would get wrong, giving -1 GiB. The cases around kGiB check both
// sides of the boundary, and the largest int64_t must come out with its low 30 bits cleared and
// without overflow.
TEST(BucketTest, RoundsDownToWholeGiB) {
  struct {
    int64_t in, want;
  } cases[] = {
      {-5, 0},
      {0, 0},
      {1, 0},
      {kGiB - 1, 0},
      {kGiB, kGiB},
      {kGiB + 1, kGiB},
      {5 * kGiB + 7, 5 * kGiB},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() & ~(kGiB - 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(bucketSize(c.in), c.want) << c.in;
}

TEST(DecodeTest, UnknownKeysAreIgnoredAndNullOrMissingLeaveFieldsEmpty) {
  // Two keys are unknown here, one of them with nested values that must be skipped whole; the
  // address, the reason and others are simply missing.
  auto overlay = OverlayState::FromJSON(
      R"({"interface":"wg0","interface_up":true,"node_ip_interface":"wg0","peers":null,)"
      R"("extra":{"deep":[1,2]},"verdict":"healthy"})");
  ASSERT_TRUE(overlay.has_value()) << overlay.error().Message();
  EXPECT_EQ(overlay->Interface, "wg0");
  EXPECT_TRUE(overlay->InterfaceUp);
  EXPECT_TRUE(overlay->Peers.empty());
  EXPECT_EQ(overlay->Verdict, "healthy");

  // The facts probe writes an empty disk list as null.
  auto facts = FactsState::FromJSON(
      R"({"hostname":"h","os":"linux","arch":"amd64","cpu_cores":2,"cpu_model":"",)"
      R"("mem_total_bytes":1024,"disks":null,"reboot_pending":false})");
  ASSERT_TRUE(facts.has_value()) << facts.error().Message();
  EXPECT_TRUE(facts->Disks.empty());
  EXPECT_FALSE(facts->Firmware.has_value());
  EXPECT_EQ(facts->MemTotalBytes, 1024);

  auto storage = StorageState::FromJSON(R"({"devices":null})");
  ASSERT_TRUE(storage.has_value());
  EXPECT_TRUE(storage->Devices.empty());
}

// Each path leads from the root to the value, with list positions counted from 0; an error at the
// root itself is reported as "document". 9223372036854775808 is 2^63, one more than int64_t holds.
TEST(DecodeTest, MismatchesFailWithThePathOfTheValue) {
  struct {
    std::string text, want;
  } cases[] = {
      {R"({"devices":[{"path":"a"},{"size_bytes":"12"}]})",
       "devices[1].size_bytes: expected an integer, got string"},
      {R"({"devices":{}})", "devices: expected an array, got object"},
      {R"({"devices":[{"partitions":[{"protected":1}]}]})",
       "devices[0].partitions[0].protected: expected a boolean, got number"},
      {R"({"devices":[{"size_bytes":1.5}]})",
       "devices[0].size_bytes: expected an integer, got number"},
      {R"({"devices":[{"size_bytes":9223372036854775808}]})",
       "devices[0].size_bytes: 9223372036854775808 does not fit"},
      {R"([])", "document: expected an object, got array"},
  };
  for (const auto& c : cases) {
    auto got = StorageState::FromJSON(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // 4294967296 is 2^32: cut to a 32-bit int it would pass as 0, so the range must be checked
  // against the field's own type.
  auto apt = AptState::FromJSON(R"({"autoremovable_count":4294967296})");
  ASSERT_FALSE(apt.has_value());
  EXPECT_EQ(apt.error().Message(), "autoremovable_count: 4294967296 does not fit");

  // Text that is not whole JSON fails with the parser's reason but without the library's own
  // "[json.exception" prefix.
  auto broken = AptState::FromJSON(R"({"packages":[)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), HasSubstr("parse error"));
  EXPECT_THAT(broken.error().Message(), ::testing::Not(HasSubstr("[json.exception")));
}

}  // namespace
}  // namespace kelpo::nodestate

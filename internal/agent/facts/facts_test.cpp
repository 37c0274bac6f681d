// Tests of fact collection against small fixture roots in a temporary directory and
// stub sources: each reader, the firmware and boot-order parsing, and the JSON form.
#include "internal/agent/facts/facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "internal/agent/buildinfo/version.h"
#include "internal/testing/fixture.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::facts {
namespace {

using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string fixture(const std::string& name) {
  return testing::ReadFixture(KELPO_TESTDATA_DIR, name);
}

// Sources that read only the temporary root and call no command.
Sources stubSources(const TempDir& root) {
  // DiskSize, Firmware, RootSource and BootOrder stay empty, so a test that needs one of them sets
  // it itself and the others are skipped.
  Sources s;
  s.Root = root.Path();
  s.Hostname = [] { return core::Result<std::string>("node-1"); };
  s.NumCPU = [] { return 4; };
  s.OSName = "linux";
  s.ArchName = "arm64";
  return s;
}

// Serialises a record directly, so the JSON form can be tested without collecting anything.
std::string toJSON(const Facts& f) {
  core::JsonWriter w;
  f.WriteJSON(w);
  return w.Take();
}

// One os-release file and the OS text expected from it; stubSources supplies "linux" as the
// fallback.
struct OSCase {
  std::string name;
  std::optional<std::string> os_release;  // nothing: no file at all
  std::string want;
};

class OSReleaseTest : public ::testing::TestWithParam<OSCase> {};

TEST_P(OSReleaseTest, PrettyNameOrFallback) {
  TempDir root;
  // Left unwritten when the case has no content, which keeps a missing file distinct from one
  // without the key.
  if (GetParam().os_release) root.Write("etc/os-release", *GetParam().os_release);
  EXPECT_EQ(Collect(stubSources(root)).OS, GetParam().want);
}

// EmptyValue expects empty text, not "linux", because a present key beats the fallback. Unquoted
// has trailing spaces that must be trimmed, while IndentedKeyIsNotTheKey shows that the line
// itself is not trimmed before matching.
INSTANTIATE_TEST_SUITE_P(
    Files, OSReleaseTest,
    ::testing::Values(
        OSCase{"Quoted",
               "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
               "VERSION_ID=\"12\"\n",
               "Debian GNU/Linux 12 (bookworm)"},
        OSCase{"Unquoted", "ID=ubuntu\nPRETTY_NAME=Ubuntu 24.04.1 LTS  \n", "Ubuntu 24.04.1 LTS"},
        OSCase{"FirstLineWins", "PRETTY_NAME=\"one\"\nPRETTY_NAME=\"two\"\n", "one"},
        OSCase{"EmptyValue", "PRETTY_NAME=\"\"\n", ""},
        OSCase{"IndentedKeyIsNotTheKey", "  PRETTY_NAME=\"Indented\"\n", "linux"},
        OSCase{"NoPrettyName", "NAME=\"Alpine Linux\"\nID=alpine\n", "linux"},
        OSCase{"NoFile", std::nullopt, "linux"}),
    [](const auto& case_info) { return case_info.param.name; });

// Both expectations come from one cpuinfo file, but the CPU model accepts three keys and the board
// model only "Model".
struct CPUCase {
  std::string name;
  std::string cpuinfo_fixture;
  std::string want_model;
  std::string want_board;
};

class CPUInfoTest : public ::testing::TestWithParam<CPUCase> {};

// No device-tree file is written, so the board model has to come from cpuinfo.
TEST_P(CPUInfoTest, FirstMatchingLineWins) {
  TempDir root;
  root.Write("proc/cpuinfo", fixture(GetParam().cpuinfo_fixture));
  Facts f = Collect(stubSources(root));
  EXPECT_EQ(f.CPUModel, GetParam().want_model);
  EXPECT_EQ(f.BoardModel, GetParam().want_board);
}

// The empty board for X86 also shows that the lower-case "model name" is not taken for "Model".
INSTANTIATE_TEST_SUITE_P(
    Machines, CPUInfoTest,
    ::testing::Values(
        CPUCase{"X86", "cpuinfo-x86", "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", ""},
        // No "model name" at all: "Hardware" comes before "Model" in the file.
        CPUCase{"Pi4Arm64", "cpuinfo-pi4-arm64", "BCM2835", "Raspberry Pi 4 Model B Rev 1.4"},
        CPUCase{"Pi3Armv7", "cpuinfo-pi3-armv7", "ARMv7 Processor rev 4 (v7l)",
                "Raspberry Pi 3 Model B Rev 1.2"}),
    [](const auto& case_info) { return case_info.param.name; });

// With an empty root, both the CPU and the board lookups find no file and must give empty text.
TEST(Collect, NoCPUInfoGivesEmptyModel) {
  TempDir root;
  Facts f = Collect(stubSources(root));
  EXPECT_EQ(f.CPUModel, "");
  EXPECT_EQ(f.BoardModel, "");
}

TEST(Collect, DeviceTreeModelWithoutItsNul) {
  TempDir root;
  // The length is explicit because a string built from a plain literal would stop at the NUL: 30
  // characters plus the NUL make 31.
  root.Write("proc/device-tree/model", std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31));
  // Names a different board, so the expected result proves that the device tree takes precedence.
  root.Write("proc/cpuinfo", fixture("cpuinfo-pi4-arm64"));
  EXPECT_EQ(Collect(stubSources(root)).BoardModel, "Raspberry Pi 5 Model B Rev 1.0");
}

TEST(Collect, BlankDeviceTreeModelFallsBackToCPUInfo) {
  TempDir root;
  // A space and two NULs, 3 bytes in all: nothing remains after trimming, so the file counts as
  // having no model.
  root.Write("proc/device-tree/model", std::string(" \0\0", 3));
  root.Write("proc/cpuinfo", fixture("cpuinfo-pi3-armv7"));
  EXPECT_EQ(Collect(stubSources(root)).BoardModel, "Raspberry Pi 3 Model B Rev 1.2");
}

// A rejected value must not end the scan; the usable line gives 8038292 * 1024 = 8231211008.
TEST(Collect, MemTotalSkipsAnUnparsableLine) {
  TempDir root;
  root.Write("proc/meminfo", fixture("meminfo"));
  EXPECT_EQ(Collect(stubSources(root)).MemTotalBytes, int64_t{8038292} * 1024);
}

TEST(Collect, OverlongLineEndsTheScan) {
  TempDir root;
  // The first line is 6 + 71680 = 71686 bytes, above the 65536 limit, so the valid entry behind it
  // is not reached and the total stays 0 instead of 1048576.
  root.Write("proc/meminfo", "Junk: " + std::string(70 * 1024, 'x') + "\nMemTotal: 1024 kB\n");
  EXPECT_EQ(Collect(stubSources(root)).MemTotalBytes, 0);
}

TEST(Collect, MountedDevicesOnceEach) {
  TempDir root;
  root.Write("proc/mounts", fixture("mounts"));
  Sources s = stubSources(root);
  std::map<std::string, int64_t> sizes = {{"/", 500'000'000'000},
                                          {"/boot/firmware", 536'870'912},
                                          {"/var/lib/kelpo/storage/pools/p1", 4'000'000'000'000}};
  std::vector<std::string> asked;
  s.DiskSize = [&](const std::string& mountpoint) {
    asked.push_back(mountpoint);
    auto it = sizes.find(mountpoint);
    // An unexpected mountpoint gets -1, which would show up in the sizes compared below.
    return it == sizes.end() ? int64_t{-1} : it->second;
  };

  Facts f = Collect(s);

  EXPECT_THAT(f.Disks,
              ElementsAre(Disk{"/dev/nvme0n1p2", "/", 500'000'000'000},
                          Disk{"/dev/nvme0n1p1", "/boot/firmware", 536'870'912},
                          Disk{"/dev/sda1", "/var/lib/kelpo/storage/pools/p1", 4'000'000'000'000}));
  // The record of calls shows that repeated mounts are dropped before their size is asked for, and
  // that the order follows the mount table.
  EXPECT_THAT(asked, ElementsAre("/", "/boot/firmware", "/var/lib/kelpo/storage/pools/p1"));
}

// The device is still listed when no size callback exists.
TEST(Collect, WithoutDiskSizeSizesStayZero) {
  TempDir root;
  root.Write("proc/mounts", "/dev/vda1 / ext4 rw 0 0\n");
  EXPECT_THAT(Collect(stubSources(root)).Disks, ElementsAre(Disk{"/dev/vda1", "/", 0}));
}

TEST(Collect, RebootPendingWhenTheMarkerExists) {
  TempDir root;
  EXPECT_FALSE(Collect(stubSources(root)).RebootPending);
  // An empty file is enough, since only its presence is tested; the same root is collected before
  // and after.
  root.Write("var/run/reboot-required", "");
  EXPECT_TRUE(Collect(stubSources(root)).RebootPending);
}

TEST(Collect, HostnameErrorLeavesItEmpty) {
  TempDir root;
  Sources s = stubSources(root);
  // The failure is swallowed by Collect: the field keeps its default and the rest is still
  // gathered.
  s.Hostname = [] { return core::Result<std::string>(core::Fail(core::Error("no name"))); };
  EXPECT_EQ(Collect(s).Hostname, "");
}

TEST(Collect, AbsentFunctionsAreSkipped) {
  TempDir root;
  // Starts from bare Sources rather than the stubs, so that all the callbacks are empty; calling
  // one would throw.
  Sources s;
  s.Root = root.Path();
  Facts f = Collect(s);
  EXPECT_EQ(f.Hostname, "");
  EXPECT_EQ(f.CPUCores, 0);
  EXPECT_FALSE(f.Firmware.has_value());
  EXPECT_EQ(f.RootSource, "");
}

TEST(Collect, RootSourceIsTrimmed) {
  TempDir root;
  Sources s = stubSources(root);
  // A command's output ends in a newline, which must not reach the field.
  s.RootSource = [] { return std::string("  /dev/mmcblk0p2\n"); };
  EXPECT_EQ(Collect(s).RootSource, "/dev/mmcblk0p2");
}

// Feeds the two command outputs in as text and compares the whole optional, so an absent record
// differs from an empty one.
struct FirmwareCase {
  std::string name;
  std::string report;
  std::string config;
  std::optional<Firmware> want;
};

class FirmwareTest : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareTest, ReportAndBootOrder) {
  TempDir root;
  Sources s = stubSources(root);
  s.Firmware = [&] { return GetParam().report; };
  s.BootOrder = [&] { return GetParam().config; };
  EXPECT_EQ(Collect(s).Firmware, GetParam().want);
}

// The second component repeats both labels with other values; only the first pair may be taken.
constexpr const char* kUpToDate =
    "BOOTLOADER: up to date\n"
    "   CURRENT: Thu 18 Apr 15:11:17 UTC 2024 (1713453077)\n"
    "    LATEST: Thu 18 Apr 15:11:17 UTC 2024 (1713453077)\n"
    "   RELEASE: default (/lib/firmware/raspberrypi/bootloader-2711/default)\n"
    "VL805_FW: Dedicated VL805 EEPROM\n"
    "   CURRENT: 000138c0\n"
    "    LATEST: 000138c0\n";

// Three candidates: the commented 0x1 is ignored, the indented 0xf41 is taken, and the later 0xf14
// loses because the first setting wins.
constexpr const char* kConfig =
    "[all]\n"
    "# BOOT_ORDER=0x1\n"
    "\n"
    "BOOT_UART=0\n"
    "  BOOT_ORDER=0xf41  \n"
    "BOOT_ORDER=0xf14\n";

// LatestOnly counts as an update although the current version is unknown. Empty has neither
// versions nor a boot order and gives no record, while BootOrderOnly gets a record created just
// for its order.
INSTANTIATE_TEST_SUITE_P(
    Reports, FirmwareTest,
    ::testing::Values(
        FirmwareCase{"EqualVersions", kUpToDate, "",
                     Firmware{"Thu 18 Apr 15:11:17 UTC 2024 (1713453077)",
                              "Thu 18 Apr 15:11:17 UTC 2024 (1713453077)", false, ""}},
        FirmwareCase{"LatestOnly", "    LATEST: Mon 10 Mar 2025\n", "",
                     Firmware{"", "Mon 10 Mar 2025", true, ""}},
        FirmwareCase{"Newer", "CURRENT: 1\nLATEST: 2\n", kConfig,
                     Firmware{"1", "2", true, "0xf41"}},
        FirmwareCase{"Neither", "rpi-eeprom-update: not a Raspberry Pi\n", "", std::nullopt},
        FirmwareCase{"Empty", " \n", "BOOT_UART=0\n", std::nullopt},
        FirmwareCase{"BootOrderOnly", "", kConfig, Firmware{"", "", false, "0xf41"}}),
    [](const auto& case_info) { return case_info.param.name; });

// Compares the exact text, so key order, null for the empty disk list and the left-out keys are
// all checked at once.
TEST(FactsJSON, EmptyDisksAreNullAndEmptyOptionalsLeftOut) {
  Facts f;
  f.Hostname = "node-1";
  f.OS = "linux";
  f.Arch = "amd64";
  f.CPUCores = 2;
  EXPECT_EQ(toJSON(f),
            R"({"hostname":"node-1","os":"linux","arch":"amd64","cpu_cores":2,"cpu_model":"",)"
            R"("mem_total_bytes":0,"disks":null,"reboot_pending":false})");
}

TEST(FactsJSON, EveryKeyInOrder) {
  // Values are given by position, so they must follow the member order of Facts; a field inserted
  // there shifts them.
  Facts f{"pi-7",
          "Debian GNU/Linux 12 (bookworm)",
          "arm64",
          4,
          "BCM2835",
          int64_t{8038292} * 1024,
          {Disk{"/dev/mmcblk0p2", "/", 31'000'000'000}, Disk{"/dev/sda1", "/mnt/<x>", 0}},
          true,
          Firmware{"", "2025-03-10", true, "0xf41"},
          "Raspberry Pi 4 Model B Rev 1.4",
          "/dev/mmcblk0p2"};
  EXPECT_EQ(toJSON(f),
            R"j({"hostname":"pi-7","os":"Debian GNU/Linux 12 (bookworm)","arch":"arm64",)j"
            R"("cpu_cores":4,"cpu_model":"BCM2835","mem_total_bytes":8231211008,"disks":[)"
            R"({"device":"/dev/mmcblk0p2","mountpoint":"/","size_bytes":31000000000},)"
            R"({"device":"/dev/sda1","mountpoint":"/mnt/\u003cx\u003e","size_bytes":0}],)"
            R"("reboot_pending":true,"firmware":{"bootloader_latest":"2025-03-10",)"
            R"("update_available":true,"boot_order":"0xf41"},)"
            R"("board_model":"Raspberry Pi 4 Model B Rev 1.4","root_source":"/dev/mmcblk0p2"})");
}

// Both sides collect separately from the same stubs, so the results must also be repeatable.
TEST(FactsJSON, CollectFactsJSONMatchesCollect) {
  TempDir root;
  root.Write("proc/mounts", fixture("mounts"));
  Sources s = stubSources(root);
  EXPECT_EQ(CollectFactsJSON(s), toJSON(Collect(s)));
}

TEST(DefaultSources, EveryFunctionPresent) {
  Sources s = DefaultSources();
  EXPECT_EQ(s.Root, "");
  EXPECT_EQ(s.OSName, "linux");
  EXPECT_EQ(s.ArchName, buildinfo::kBuildArch);
  // Tests presence only; nothing is called, so no command runs here.
  EXPECT_TRUE(s.Hostname && s.NumCPU && s.DiskSize && s.Firmware && s.RootSource && s.BootOrder);
#if defined(__x86_64__)
  // Ties the build's architecture name to the compiler's target macro; other targets skip this
  // check.
  EXPECT_EQ(buildinfo::kBuildArch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(buildinfo::kBuildArch, "arm64");
#endif
}

}  // namespace
}  // namespace kelpo::facts

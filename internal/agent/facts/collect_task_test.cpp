// Tests of the collect-node-facts task with stub sources: its log lines and result.
#include "internal/agent/facts/collect_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/temp_dir.h"

namespace kelpo::facts {
namespace {

using kelpo::testing::TempDir;
using ::testing::ElementsAre;

// What one run leaves behind: the log lines in the order they were emitted, and the returned JSON
// or error.
struct TaskRun {
  std::vector<std::string> log;
  core::Result<std::string> result;
};

// The sources need a Hostname stub, or the task would swap them for the defaults and read the real
// machine.
TaskRun runTask(const Sources& sources) {
  CollectTask t;
  t.Sources = sources;
  TaskRun r{{}, std::string()};
  // Each line is copied into a string, because the view may point at a temporary that ends with
  // the log call.
  r.result = t.Run(core::Context::Background(), {},
                   [&](std::string_view line) { r.log.emplace_back(line); });
  return r;
}

TEST(CollectTask, Type) { EXPECT_EQ(CollectTask{}.Type(), "collect-node-facts"); }

TEST(CollectTask, EveryLogLine) {
  TempDir root;
  root.Write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  // The kB figure is scaled by 1024: 3884096 * 1024 = 3977314304, the byte count expected in the
  // log.
  root.Write("proc/meminfo", "MemTotal:        3884096 kB\n");
  // Two mounts, hence disks=2.
  root.Write("proc/mounts",
             "/dev/mmcblk0p2 / ext4 rw 0 0\n/dev/mmcblk0p1 /boot/firmware vfat rw 0 0\n");
  // The explicit length 31 keeps the trailing NUL after the 30 visible characters; the board line
  // must come out without it.
  root.Write("proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.5\0", 31));
  // An empty file is enough: its presence alone gives the "reboot pending" line.
  root.Write("var/run/reboot-required", "");
  Sources s;
  s.Root = root.Path();
  s.Hostname = [] { return core::Result<std::string>("pi-3"); };
  s.NumCPU = [] { return 4; };
  s.OSName = "linux";
  s.ArchName = "arm64";
  // Empty output still yields a firmware record, so the line is expected with nothing after the
  // equals sign.
  s.Firmware = [] { return std::string(); };
  s.RootSource = [] { return std::string("/dev/mmcblk0p2\n"); };
  s.BootOrder = [] { return std::string("[all]\nBOOT_ORDER=0xf41\n"); };

  TaskRun r = runTask(s);

  ASSERT_TRUE(r.result.has_value()) << r.result.error().Message();
  EXPECT_THAT(r.log,
              ElementsAre("collecting node facts", "hostname=pi-3",
                          "os=Debian GNU/Linux 12 (bookworm) arch=arm64",
                          "cpu_cores=4 mem_total_bytes=3977314304", "disks=2",
                          "board=Raspberry Pi 4 Model B Rev 1.5", "root_source=/dev/mmcblk0p2",
                          "reboot pending", "firmware bootloader=", "done"));
  EXPECT_EQ(*r.result, CollectFactsJSON(s));
}

// With an empty root and no firmware or root source stub, the os line falls back to OSName and the
// optional lines vanish.
TEST(CollectTask, OptionalLinesLeftOut) {
  TempDir root;
  Sources s;
  s.Root = root.Path();
  s.Hostname = [] { return core::Result<std::string>("vm-1"); };
  s.NumCPU = [] { return 1; };
  s.OSName = "linux";
  s.ArchName = "amd64";

  TaskRun r = runTask(s);

  ASSERT_TRUE(r.result.has_value()) << r.result.error().Message();
  EXPECT_THAT(r.log, ElementsAre("collecting node facts", "hostname=vm-1", "os=linux arch=amd64",
                                 "cpu_cores=1 mem_total_bytes=0", "disks=0", "done"));
  // Absent facts differ in form: cpu_model stays as an empty string and disks as null, while
  // board, root source and firmware have no key.
  EXPECT_EQ(*r.result,
            R"({"hostname":"vm-1","os":"linux","arch":"amd64","cpu_cores":1,"cpu_model":"",)"
            R"("mem_total_bytes":0,"disks":null,"reboot_pending":false})");
}

TEST(CollectTask, FirmwareLineNamesTheCurrentBootloader) {
  TempDir root;
  Sources s;
  s.Root = root.Path();
  s.Hostname = [] { return core::Result<std::string>("pi-4"); };
  s.NumCPU = [] { return 4; };
  s.Firmware = [] { return std::string("CURRENT: 1713453077\nLATEST: 1741600000\n"); };

  TaskRun r = runTask(s);

  ASSERT_TRUE(r.result.has_value());
  // "done" is last, so the firmware line is second from the end; the LATEST value must not appear
  // in it.
  EXPECT_EQ(r.log.at(r.log.size() - 2), "firmware bootloader=1713453077");
}

}  // namespace
}  // namespace kelpo::facts

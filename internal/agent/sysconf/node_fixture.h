// Node: a node's file system laid out in a temporary directory for the tests of
// system-settings, every path field of the task pointing into it.
#pragma once

#include <filesystem>
#include <memory>

#include "internal/agent/sysconf/sysconf.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::sysconf {

// Node is a node's file system in a temporary directory, with the task's every path
// field pointing into it and a fake command runner.
struct Node {
  Node() {
    t.Cmd = fake;
    t.CmdlinePath = dir.Join("boot/firmware/cmdline.txt");
    t.FstabPath = dir.Join("etc/fstab");
    t.ModulesPath = dir.Join("etc/modules-load.d/kelpo-k8s.conf");
    t.SysctlPath = dir.Join("etc/sysctl.d/99-kelpo-k8s.conf");
    t.CgroupRoot = dir.MakeDirs("sys/fs/cgroup");
    t.ZoneinfoDir = dir.Join("usr/share/zoneinfo");
    t.LocaltimePath = dir.Join("etc/localtime");
    t.TimezonePath = dir.Join("etc/timezone");
    t.HostnamePath = dir.Join("etc/hostname");
    t.ProcHostname = dir.Join("proc/sys/kernel/hostname");
    t.CloudInitDropinPath = dir.Join("etc/cloud/cloud.cfg.d/zz-kelpo-preserve-hostname.cfg");
    t.LocaleGenPath = dir.Join("etc/locale.gen");
    t.SupportedLocalesPath = dir.Write("usr/share/i18n/SUPPORTED",
                                       "de_DE.UTF-8 UTF-8\nde_DE ISO-8859-1\nen_US.UTF-8 UTF-8\n"
                                       "en_US ISO-8859-1\nC.UTF-8 UTF-8\n");
    t.KeyboardPath = dir.Join("etc/default/keyboard");
    dir.MakeDirs("etc");
    dir.MakeDirs("proc/sys/kernel");
    dir.Write("usr/share/zoneinfo/Europe/Paris", "TZif2 Paris");
    dir.Write("usr/share/zoneinfo/UTC", "TZif2 UTC");
    dir.Write("usr/share/zoneinfo/America/New_York", "TZif2 New York");
    // As tzdata lays them out: zones linked to others, a link back to the system's own
    // /etc/localtime, the POSIX rules; and one of our own that leads out of the tree.
    dir.MakeDirs("usr/share/zoneinfo/US");
    std::filesystem::create_symlink("../America/New_York",
                                    dir.Join("usr/share/zoneinfo/US/Eastern"));
    std::filesystem::create_symlink(dir.Join("etc/localtime"),
                                    dir.Join("usr/share/zoneinfo/localtime"));
    std::filesystem::create_symlink("America/New_York", dir.Join("usr/share/zoneinfo/posixrules"));
    dir.Write("elsewhere/Zone", "TZif2 elsewhere");
    std::filesystem::create_symlink(dir.Join("elsewhere/Zone"),
                                    dir.Join("usr/share/zoneinfo/Elsewhere"));
  }

  // What an earlier run leaves: the managed files, the memory controller, no swap.
  void Prepare() {
    dir.Write("sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory hugetlb pids rdma misc\n");
    dir.Write("etc/fstab", "UUID=0b0d /    ext4 defaults 0 1\n");
    dir.Write("boot/firmware/cmdline.txt", "root=/dev/sda2 cgroup_enable=memory cgroup_memory=1\n");
    dir.Write("etc/modules-load.d/kelpo-k8s.conf", internal::modulesFile());
    dir.Write("etc/sysctl.d/99-kelpo-k8s.conf", internal::sysctlFile());
  }

  core::Result<std::string> Run(const task::Params& params) {
    log = std::make_unique<kelpo::testing::LogLines>();
    return t.Run(core::Context::Background(), params, log->Func());
  }

  kelpo::testing::TempDir dir;
  std::shared_ptr<kelpo::testing::FakeCommander> fake =
      std::make_shared<kelpo::testing::FakeCommander>();
  Task t;
  std::unique_ptr<kelpo::testing::LogLines> log;  // the last run's
};

}  // namespace kelpo::sysconf

// storage-create and storage-delete for real: a pool on a loop device, formatted and
// mounted with project quotas, and the real xfs_quota, chattr and setquota setting
// the limit that the kernel then enforces.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "internal/agent/storage/volume.h"
#include "internal/agent/system/capture.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/testing/loop_device.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

using kelpo::testing::LoopDevice;
using kelpo::testing::TempDir;

constexpr int64_t kMiB = 1048576;

struct QuotaCase {
  std::string fs_type;
  std::vector<std::string> tools;
  std::vector<std::string> mkfs;  // program and arguments before the device
};

class QuotaSystemTest : public ::testing::TestWithParam<QuotaCase> {};

// Writes bytes of zeros to path; the errno of the first failed write or fsync, or 0.
int writeZeros(const std::string& path, int64_t bytes) {
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return errno;
  const std::string chunk(64 * 1024, '\0');
  for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(chunk.size())) {
    if (::write(fd.Get(), chunk.data(), chunk.size()) < 0) return errno;
  }
  return ::fsync(fd.Get()) == 0 ? 0 : errno;
}

TEST_P(QuotaSystemTest, TheKernelEnforcesTheLimitUntilDelete) {
  const QuotaCase& c = GetParam();
  std::vector<std::string> tools = c.tools;
  tools.insert(tools.end(), {"losetup", "mount", "umount", "findmnt"});
  if (std::string missing = kelpo::testing::MissingTools(tools); !missing.empty()) {
    GTEST_SKIP() << "missing tools: " << missing << " (scripts/install-deps)";
  }
  TempDir dir;
  // 320 MiB: mkfs.xfs refuses file systems below 300 MiB.
  LoopDevice disk(dir.Join("pool.img"), 320 * kMiB);
  if (disk.Path().empty()) GTEST_SKIP() << "no loop device: " << disk.Error();
  const std::string pool = dir.Join("pools/p1");
  ASSERT_TRUE(core::MkdirAll(pool, 0755).has_value());
  disk.UnmountOnExit(pool);
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::minutes(5));
  system::Exec exec;
  std::vector<std::string> mkfs_args(c.mkfs.begin() + 1, c.mkfs.end());
  mkfs_args.push_back(disk.Path());
  system::Captured made = system::capture(ctx, exec, c.mkfs[0], mkfs_args);
  ASSERT_TRUE(made.ok()) << made.Err.error().Message() << "\n" << made.Text;
  system::Captured mount =
      system::capture(ctx, exec, "mount", {"-o", "prjquota", disk.Path(), pool});
  if (!mount.ok()) {
    GTEST_SKIP() << "this kernel cannot mount " << c.fs_type
                 << " with project quotas: " << mount.Err.error().Message();
  }

  task::Params params = {{"pool_id", "p1"},         {"storage_id", "s1"},
                         {"project_id", "4242"},    {"fs_type", c.fs_type},
                         {"size_bytes", "1048576"}, {"manifest", R"({"version":1})"}};
  std::vector<std::string> log;
  auto collect = [&log](std::string_view line) { log.emplace_back(line); };
  CreateTask create;
  create.MountBase = dir.Join("pools");
  auto created = create.Run(ctx, params, collect);
  ASSERT_TRUE(created.has_value()) << created.error().Message();

  // Within the limit, then past it: XFS reports a full project as ENOSPC, ext4 as EDQUOT.
  EXPECT_EQ(writeZeros(pool + "/storages/s1/small", 256 * 1024), 0);
  const int err = writeZeros(pool + "/storages/s1/large", 2 * kMiB);
  EXPECT_TRUE(err == EDQUOT || err == ENOSPC) << "write past the limit: " << std::strerror(err);
  // Outside the storage there is no limit.
  EXPECT_EQ(writeZeros(pool + "/outside", 2 * kMiB), 0);
  EXPECT_EQ(dir.Read("pools/p1/.kelpo/storages.json"), R"({"version":1})");

  DeleteTask remove;
  remove.MountBase = dir.Join("pools");
  params.erase("size_bytes");
  auto deleted = remove.Run(ctx, params, collect);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_FALSE(dir.Exists("pools/p1/storages/s1"));
  EXPECT_EQ(log.back(), "done");
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, QuotaSystemTest,
    ::testing::Values(QuotaCase{"xfs", {"mkfs.xfs", "xfs_quota"}, {"mkfs.xfs", "-q", "-f"}},
                      QuotaCase{"ext4",
                                {"mkfs.ext4", "chattr", "setquota"},
                                {"mkfs.ext4", "-q", "-F", "-O", "quota,project"}}),
    [](const auto& case_info) { return case_info.param.fs_type; });

}  // namespace
}  // namespace kelpo::storage

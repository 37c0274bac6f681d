// Error values: wrapping keeps the cause reachable; the inherited system texts.
#include "internal/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelpo::core {
namespace {

TEST(ErrorTest, WrapKeepsKindAndCodeReachable) {
  Error cause = OsError("open", "/etc/fstab", EACCES);
  Error mid = Wrapf(cause, "storage-prepare-pool: read fstab: {}", cause);
  Error top = Wrapf(mid, "task: {}", mid);
  EXPECT_EQ(top.Message(),
            "task: storage-prepare-pool: read fstab: open /etc/fstab: permission denied");
  EXPECT_TRUE(top.Is(ErrorKind::kOs));
  EXPECT_TRUE(top.IsErrno(EACCES));
  EXPECT_FALSE(top.IsErrno(ENOENT));
  ASSERT_NE(top.Find(ErrorKind::kOs), nullptr);
  EXPECT_EQ(top.Find(ErrorKind::kOs)->Code(), EACCES);
  EXPECT_FALSE(top.Is(ErrorKind::kCanceled));
  EXPECT_EQ(fmt::format("{}", top), top.Message());
}

TEST(ErrorTest, InheritedTexts) {
  EXPECT_EQ(Canceled().Message(), "context canceled");
  EXPECT_TRUE(Canceled().Is(ErrorKind::kCanceled));
  EXPECT_EQ(DeadlineExceeded().Message(), "context deadline exceeded");
  EXPECT_EQ(OsError("remove", "/etc/wireguard/wg0.conf", EROFS).Message(),
            "remove /etc/wireguard/wg0.conf: read-only file system");
  EXPECT_EQ(OsError("statfs", "", ENOENT).Message(), "statfs: no such file or directory");
  EXPECT_EQ(ErrnoText(EPERM), "operation not permitted");
}

}  // namespace
}  // namespace kelpo::core

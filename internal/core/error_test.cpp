// Error values: wrapping keeps the cause reachable; the inherited system texts.
#include "internal/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelpo::core {
namespace {

// Two wraps lie over the errno error, so Is, IsErrno and Find succeed on top only by following the
// chain down to the cause. The message puts the outermost context first, with ": " between the
// parts.
TEST(ErrorTest, WrapKeepsKindAndCodeReachable) {
  Error cause = OsError("open", "/etc/fstab", EACCES);
  Error mid = Wrap(cause, "storage-prepare-pool: read fstab");
  Error top = Wrap(mid, "task");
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
  // An empty path is left out together with its space, so calls that have no path still read well.
  EXPECT_EQ(OsError("statfs", "", ENOENT).Message(), "statfs: no such file or directory");
  EXPECT_EQ(ErrnoText(EPERM), "operation not permitted");
}

TEST(ErrorTest, WrapAppendsTheCauseAndSentinelsCompareByIdentity) {
  const Error sentinel("not found");
  // Wrap formats its own text first, "lookup {}" with "wg0" becoming "lookup wg0", and then
  // appends the cause's message.
  const Error wrapped = Wrap(Wrap(sentinel, "lookup {}", "wg0"), "verify");
  EXPECT_EQ(wrapped.Message(), "verify: lookup wg0: not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // The same text is not the same error.
  EXPECT_FALSE(wrapped.Is(Error("not found")));
  EXPECT_FALSE(Error("verify").Is(sentinel));
}

// Final adds a kind without changing the text, and the errno stays reachable beneath it. Context
// wrapped around it later must not hide the mark.
TEST(ErrorTest, FinalKeepsTheTextAndTheCauseAndSurvivesWraps) {
  const Error cause = OsError("open", "/dev/sdb", EBUSY);
  const Error final = Final(cause);
  EXPECT_EQ(final.Message(), cause.Message());
  EXPECT_TRUE(final.Is(ErrorKind::kFinal));
  EXPECT_TRUE(final.IsErrno(EBUSY));
  const Error wrapped = Wrap(final, "storage-erase-disk");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kFinal));
  EXPECT_EQ(wrapped.Message(), "storage-erase-disk: open /dev/sdb: device or resource busy");
  // Marking twice adds nothing to the chain.
  EXPECT_EQ(Final(final).Cause(), final.Cause());
  EXPECT_EQ(Finalf("pool {} is not ready", "p1").Message(), "pool p1 is not ready");
  EXPECT_TRUE(Finalf("x").Is(ErrorKind::kFinal));
  // Marking builds a new error; the one passed in stays unmarked.
  EXPECT_FALSE(cause.Is(ErrorKind::kFinal));
}

Status failsWith(const Error& e) { return Fail(e); }
Result<int> valueOr(bool fail) {
  if (fail) return Fail(Error("no value"));
  return 7;
}
// Puts a Status and then a Result<int> through the same macro, inside a function that itself
// returns Result<int>.
Result<int> chain(bool fail_status, bool fail_result) {
  KELPO_RETURN_IF_ERROR(fail_status ? failsWith(Error("first")) : Status{});
  KELPO_RETURN_IF_ERROR(valueOr(fail_result));
  return 1;
}

TEST(ErrorTest, ReturnIfErrorPassesTheFirstErrorOn) {
  // Both steps would fail here, but the macro returns at the first, so "no value" never appears.
  EXPECT_EQ(chain(true, true).error().Message(), "first");
  EXPECT_EQ(chain(false, true).error().Message(), "no value");
  EXPECT_EQ(chain(false, false).value(), 1);
}

TEST(ErrorDeathTest, BrokenInvariantAbortsInEveryBuild) {
  // The pattern is matched against the dying child's stderr. The line number is left open so that
  // edits above do not break the test.
  EXPECT_DEATH(KELPO_CHECK(1 + 1 == 3, "arithmetic"),
               "invariant broken at .*error_test.cpp:[0-9]+: 1 \\+ 1 == 3: arithmetic");
}

}  // namespace
}  // namespace kelpo::core

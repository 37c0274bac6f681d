// The file layer's tree walks: the removal that never enters another file system nor
// follows a link, its dry walk, and the walk down through single path elements.
#include "internal/agent/system/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/fd.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::system {
namespace {

using kelpo::testing::TempDir;

TEST(RemoveAll, RemovesTheTreeWithoutFollowingLinks) {
  TempDir dir;
  dir.Write("outside/keep", "kept");
  dir.Write("p1/storages/s1/a/b/file", "x");
  dir.Write("p1/.kelpo/storages.json", "{}");
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("p1/storages/link").c_str()), 0);

  ASSERT_TRUE(SystemFiles().RemoveAll(dir.Join("p1")).has_value());
  EXPECT_FALSE(dir.Exists("p1"));
  EXPECT_EQ(dir.Read("outside/keep"), "kept");

  EXPECT_TRUE(SystemFiles().RemoveAll(dir.Join("absent")).has_value());
  dir.Write("file", "x");
  EXPECT_TRUE(SystemFiles().RemoveAll(dir.Join("file")).has_value());
  EXPECT_FALSE(dir.Exists("file"));
}

// Builds `depth` nested directories "d" below top, one at a time: the whole path is
// far longer than PATH_MAX.
void nestDirs(const std::string& top, int depth) {
  core::Fd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd.Get(), "d", 0755), 0) << i;
    core::Fd next(::openat(fd.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next) << i;
    fd = std::move(next);
  }
}

// Under the common default of 1,024 descriptors a process, a tree 2,000 levels deep is
// removed: the walk keeps its bound on open directories on the way back up too. The
// limit is set in a child, so that the test binary keeps its own.
TEST(RemoveAll, ADeepTreeUnderTheDefaultDescriptorLimit) {
  TempDir dir;
  nestDirs(dir.MakeDirs("s1"), 2000);
  const std::string path = dir.Join("s1");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const struct rlimit limit = {1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    auto st = SystemFiles().RemoveAll(path);
    if (!st) {
      const std::string& msg = st.error().Message();
      (void)!::write(2, msg.data(), msg.size());
    }
    ::_exit(st ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(dir.Exists("s1"));
}

// The dry walk removes nothing, and passes wherever the removal would go through.
TEST(CheckRemoveAll, WalksWithoutRemoving) {
  TempDir dir;
  dir.Write("p1/storages/s1/a/b/file", "x");
  ASSERT_EQ(::symlink(dir.Join("p1").c_str(), dir.Join("p1/storages/link").c_str()), 0);
  for (const char* path : {"p1", "p1/storages/s1/a/b/file", "absent"}) {
    EXPECT_TRUE(CheckRemoveAll(dir.Join(path)).has_value()) << path;
  }
  EXPECT_EQ(dir.Read("p1/storages/s1/a/b/file"), "x");
  EXPECT_TRUE(dir.Exists("p1/storages/link"));
}

TEST(WalkBeneath, CountsMakesAndRefusesLinks) {
  TempDir dir;
  dir.Write("outside/s1/keep", "kept");
  dir.MakeDirs("pool/storages");
  const std::string pool = dir.Join("pool");
  EXPECT_EQ(ExistingBeneath(pool, {"storages", "s1"}).value_or(9), 1u);
  EXPECT_EQ(SystemFiles().WalkBeneath(pool, {"storages", "s1"}, false, 0).value_or(true), false);
  EXPECT_FALSE(dir.Exists("pool/storages/s1"));
  EXPECT_EQ(SystemFiles().WalkBeneath(pool, {"storages", "s1"}, true, 0755).value_or(false), true);
  EXPECT_EQ(ExistingBeneath(pool, {"storages", "s1"}).value_or(9), 2u);

  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("pool/link").c_str()), 0);
  const std::string why = "open " + dir.Join("pool/link") + ": not a directory";
  for (bool create : {false, true}) {
    auto walked = SystemFiles().WalkBeneath(pool, {"link", "s1"}, create, 0755);
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error().Message(), why);
  }
  auto counted = ExistingBeneath(pool, {"link", "s1"});
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().Message(), why);
  EXPECT_FALSE(dir.Exists("outside/s1/s1"));
}

}  // namespace
}  // namespace kelpo::system

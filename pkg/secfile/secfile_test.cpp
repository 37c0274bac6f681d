#include "pkg/secfile/secfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/testing/temp_dir.h"

namespace kelpo::secfile {
namespace {

namespace fs = std::filesystem;

class SecfileTest : public ::testing::Test {
 protected:
  std::string Touch(const std::string& name, mode_t mode) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path) << "x";
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  kelpo::testing::TempDir tmp_;
  const std::string root_ = tmp_.Path();
};

TEST_F(SecfileTest, HardenSetsDirectoryAndFiles) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  Touch("key.pem", 0644);
  Touch("cert.pem", 0666);
  Touch("ca.pem", 0640);
  Touch("token.sha256", 0644);

  ASSERT_TRUE(Harden(root_, {"key.pem", "cert.pem", "ca.pem"}));

  EXPECT_EQ(ModeOf(root_), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/key.pem"), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/cert.pem"), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/ca.pem"), 0600u);
  // Only the named files are touched.
  EXPECT_EQ(ModeOf(root_ + "/token.sha256"), 0644u);
}

TEST_F(SecfileTest, HardenSkipsMissingFiles) {
  Touch("key.pem", 0644);
  Touch("cert.pem", 0644);

  ASSERT_TRUE(Harden(root_, {"key.pem", "ca.pem", "cert.pem"}));

  EXPECT_FALSE(fs::exists(root_ + "/ca.pem"));
  EXPECT_EQ(ModeOf(root_ + "/key.pem"), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/cert.pem"), 0600u);
}

TEST_F(SecfileTest, HardenMissingDirectoryIsNoError) {
  EXPECT_TRUE(Harden(root_ + "/absent", {"key.pem"}));
}

// A link may point at a file that others share; neither is changed, while files
// reached through a linked directory are hardened.
TEST_F(SecfileTest, HardenLeavesLinksAndTheirTargetsAlone) {
  const std::string shared = Touch("shared-bundle.pem", 0644);
  fs::create_directory(root_ + "/moved");
  ASSERT_EQ(::chmod((root_ + "/moved").c_str(), 0755), 0);
  fs::create_directory_symlink(root_ + "/moved", root_ + "/data");
  fs::create_symlink(shared, root_ + "/moved/ca.pem");
  std::ofstream(root_ + "/moved/key.pem") << "k";
  ASSERT_EQ(::chmod((root_ + "/moved/key.pem").c_str(), 0644), 0);

  ASSERT_TRUE(Harden(root_ + "/data", {"key.pem", "cert.pem", "ca.pem"}));

  EXPECT_EQ(ModeOf(shared), 0644u);
  EXPECT_EQ(ModeOf(root_ + "/moved"), 0755u);
  EXPECT_EQ(ModeOf(root_ + "/moved/key.pem"), 0600u);
}

// A file whose mode cannot be changed (here a /proc file; on a node a read-only data
// directory) passes when its mode is already the one asked for.
TEST_F(SecfileTest, ChmodWritesNothingWhenTheModeIsRight) {
  EXPECT_TRUE(Chmod("/proc/self/status", 0444));
  auto st = Chmod("/proc/self/status", 0400);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsErrno(EPERM)) << st.error().Message();
}

TEST_F(SecfileTest, ChmodFailureNamesPathAndCause) {
  // A regular file used as a directory gives ENOTDIR, which is not "missing".
  const std::string file = Touch("plain", 0644);
  const std::string path = file + "/key.pem";
  auto st = Chmod(path, 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "secfile: chmod " + path + ": chmod " + path + ": not a directory");
  EXPECT_TRUE(st.error().IsErrno(ENOTDIR));

  // Harden stops at the first failure and reports it.
  auto hs = Harden(file, {"key.pem"});
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().Message(),
            "secfile: chmod " + path + ": chmod " + path + ": not a directory");
}

}  // namespace
}  // namespace kelpo::secfile

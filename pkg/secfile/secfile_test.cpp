#include "pkg/secfile/secfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kelpo::secfile {
namespace {

namespace fs = std::filesystem;

class SecfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "secfile-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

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

  std::string root_;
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

TEST_F(SecfileTest, ChmodFollowsSymlink) {
  const std::string target = Touch("target", 0644);
  fs::create_symlink(target, root_ + "/link");
  ASSERT_TRUE(Chmod(root_ + "/link", 0600));
  EXPECT_EQ(ModeOf(target), 0600u);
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

/*
 * Checks what TempDir leaves on disk, both while it lives and after an inner scope has destroyed
 * it.
 */
#include "internal/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpo::testing {
namespace {

TEST(TempDir, WritesReadsAndRemovesEverything) {
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    std::string file = dir.Write("a/b/c.txt", "hello\n", 0600);
    EXPECT_EQ(file, path + "/a/b/c.txt");
    EXPECT_EQ(dir.Read("a/b/c.txt"), "hello\n");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // With mode 0500 on its parent, an ordinary user cannot remove "inner", so the destructor has
    // to restore access first.
    dir.MakeDirs("locked/inner");
    ::chmod(dir.Join("locked").c_str(), 0500);
    EXPECT_TRUE(dir.Exists("a/b"));
    EXPECT_FALSE(dir.Exists("missing"));
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(TempDir, RemovalDoesNotFollowSymbolicLinks) {
  // Declared outside the inner scope so that it outlives the directory holding the link to it.
  TempDir outside;
  outside.Write("keep.txt", "precious");
  {
    TempDir dir;
    ASSERT_EQ(::symlink(outside.Path().c_str(), dir.Join("link").c_str()), 0);
  }
  EXPECT_EQ(outside.Read("keep.txt"), "precious");
}

}  // namespace
}  // namespace kelpo::testing

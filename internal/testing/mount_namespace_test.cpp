/*
 * Runs a shell under a bind mount of one scratch directory over another, then compares what it saw
 * inside with what both directories hold outside.
 */
#include "internal/testing/mount_namespace.h"

#include <gtest/gtest.h>

#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::testing {
namespace {

TEST(MountNamespaceTest, TheProgramAloneSeesTheDirectoryOverTheTarget) {
  if (!MountNamespaceAvailable()) GTEST_SKIP() << "a mount namespace needs root and CAP_SYS_ADMIN";
  TempDir tmp;
  tmp.Write("mine/file", "mounted\n");
  tmp.Write("target/file", "original\n");
  // Both paths handed to the inner shell lie under target, as $0 and $1. Inside the namespace they
  // lead into mine, so the read gives "mounted" and the new file lands in mine/new.
  Command c = WithBindMount(tmp.Join("mine"), tmp.Join("target"), "/bin/sh",
                            {"-c", "cat \"$0\" && echo written > \"$1\"", tmp.Join("target/file"),
                             tmp.Join("target/new")});
  ChildProcess::Output out = ChildProcess::Run(c.program, c.args);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "mounted\n");
  // Written through the mount into the test's directory; the target itself unchanged.
  EXPECT_EQ(tmp.Read("mine/new"), "written\n");
  EXPECT_EQ(tmp.Read("target/file"), "original\n");
  EXPECT_FALSE(tmp.Exists("target/new"));
}

}  // namespace
}  // namespace kelpo::testing

// A manifest write into a directory that cannot be written. Root ignores permission
// bits, so as root the directory is made read-only by a read-only bind mount inside a
// private mount namespace of a child process; the machine's mount table never sees it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/core/error.h"
#include "internal/testing/temp_dir.h"
#include "pkg/poolmanifest/manifest.h"

namespace kelpo::poolmanifest {
namespace {

using kelpo::testing::TempDir;

constexpr const char* kOld = R"({"version":1,"pool_id":"p1","storages":[]})";
constexpr const char* kNew = R"({"version":1,"pool_id":"p1","storages":[{"id":"s1"}]})";

// Whether this process may make a mount namespace of its own (root with
// CAP_SYS_ADMIN); tried in a child so that this process keeps its namespace.
bool canUnshareMounts() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs in the death-test child: makes dir read-only for this child alone, then
// writes. Exits 0 when the write failed as expected.
void writeIntoReadOnlyBindMount(const std::string& pool, const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    std::perror("read-only bind mount");
    std::exit(2);
  }
  auto st = WriteManifest(pool, kNew);
  if (st.has_value()) {
    std::fprintf(stderr, "the write succeeded\n");
    std::exit(3);
  }
  std::fprintf(stderr, "%s\n", st.error().Message().c_str());
  const std::string want = fmt::format("manifest: temp file: open {}/storages.json.", dir);
  std::exit(st.error().Message().starts_with(want) &&
                    st.error().Message().ends_with(": read-only file system")
                ? 0
                : 4);
}

TEST(WriteManifestSystem, ReadOnlyDirectoryKeepsTheOldManifest) {
  TempDir pool;
  pool.Write(".kelpo/storages.json", kOld);
  const std::string dir = Dir(pool.Path());

  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    auto st = WriteManifest(pool.Path(), kNew);
    ::chmod(dir.c_str(), 0755);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with("manifest: temp file: open " + dir))
        << st.error().Message();
  } else {
    if (!canUnshareMounts()) GTEST_SKIP() << "needs CAP_SYS_ADMIN to make a mount namespace";
    // "fast": the child is a fork of this process and works on this test's directory;
    // a re-executed child would make (and leave) a directory of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(writeIntoReadOnlyBindMount(pool.Path(), dir), ::testing::ExitedWithCode(0),
                "manifest: temp file: open .*: read-only file system");
  }
  EXPECT_EQ(pool.Read(".kelpo/storages.json"), kOld);
  EXPECT_EQ(ReadManifest(pool.Path()), kOld);
}

}  // namespace
}  // namespace kelpo::poolmanifest

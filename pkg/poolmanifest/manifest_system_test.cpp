// A manifest write into a directory that cannot be written. Root ignores permission
// bits, so as root the directory is made read-only by a read-only bind mount inside a
// private mount namespace of a child process; the machine's mount table never sees it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/core/error.h"
#include "internal/testing/temp_dir.h"
#include "pkg/poolmanifest/manifest.h"

namespace kelpo::poolmanifest {
namespace {

using kelpo::testing::TempDir;

constexpr const char* kOld = R"({"version":1,"pool_id":"p1","storages":[]})";
constexpr const char* kNew = R"({"version":1,"pool_id":"p1","storages":[{"id":"s1"}]})";

// Makes dir read-only for this process alone: a private mount namespace, then a
// read-only bind mount of dir onto itself. Returns the failing step, or nothing.
const char* readOnlyBindMount(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
  // Private first, so that nothing propagates back to the machine's mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "make / a private mount";
  }
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind mount";
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return "read-only remount";
  }
  return nullptr;
}

// Why the set-up of readOnlyBindMount is refused here (not root with CAP_SYS_ADMIN,
// or a root that is no mount point, as in a chroot), or empty when it works. Tried in
// a child so that this process keeps its namespace.
std::string readOnlyBindMountRefused(const std::string& dir) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    const char* failed = readOnlyBindMount(dir);
    if (failed == nullptr) ::_exit(0);
    const std::string why = fmt::format("{}: {}", failed, std::strerror(errno));
    (void)!::write(pipefd[1], why.data(), why.size());
    ::_exit(1);
  }
  ::close(pipefd[1]);
  std::string why;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) why.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "fork failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return why.empty() ? "the set-up child failed" : why;
}

// Runs in the death-test child: makes dir read-only for this child alone, then
// writes. Exits 0 when the write failed as expected.
void writeIntoReadOnlyBindMount(const std::string& pool, const std::string& dir) {
  if (const char* failed = readOnlyBindMount(dir)) {
    std::perror(failed);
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
    if (std::string why = readOnlyBindMountRefused(dir); !why.empty()) {
      GTEST_SKIP() << "cannot make a read-only bind mount in a mount namespace of its own: " << why;
    }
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

/*
 * Makes a uniquely named directory, resolves relative paths inside it and deletes the tree on
 * destruction by walking it through directory descriptors. A misused path or a failed creation
 * aborts the process. Failed writes, reads and directory creations become GoogleTest failures,
 * while trouble during removal only goes to stderr.
 */
#include "internal/testing/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/core/error.h"
#include "internal/core/fs.h"

namespace kelpo::testing {
namespace {

// Removes the entries of the open directory `dir`, staying on device `dev`. Closes dir.
void removeContents(int dir, dev_t dev, const std::string& shown) {
  // On success the stream owns the descriptor and closedir closes it; only the failure path closes
  // it by hand.
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Describes a symbolic link itself, so a link to a directory takes the plain unlink branch
    // below and its target stays untouched.
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string child = shown + "/" + e->d_name;
    if (S_ISDIR(st.st_mode)) {
      // The entry stays, so removing its parents fails as well, and the destructor's final rmdir
      // reports that.
      if (st.st_dev != dev) {
        std::fprintf(stderr, "TempDir: leaving %s: another file system is mounted there\n",
                     child.c_str());
        continue;
      }
      ::fchmodat(dir, e->d_name, 0700, 0);
      // The chmod above restores the owner's access to a directory that a test has locked; without
      // it, this open or the removal of the entries could fail. The recursive call closes sub.
      int sub = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) removeContents(sub, dev, child);
      ::unlinkat(dir, e->d_name, AT_REMOVEDIR);
    } else {
      ::unlinkat(dir, e->d_name, 0);
    }
  }
  ::closedir(d);
}

[[noreturn]] void testBug(std::string_view what) {
  std::fprintf(stderr, "TempDir: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Creates every prefix in turn: "/tmp/x/a" tries "/tmp", "/tmp/x" and "/tmp/x/a". Starting at 1
// skips the empty prefix before the leading slash. Returns 0 or the errno of the first failure
// other than EEXIST.
int mkdirAll(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
  }
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes go, so "/var/tmp//" becomes "/var/tmp", but
  // a lone "/" stays.
  std::string tmpl = (base != nullptr && *base != '\0') ? base : "/tmp";
  while (tmpl.size() > 1 && tmpl.back() == '/') tmpl.pop_back();
  tmpl += "/kelpo-test-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    testBug(core::OsError("mkdtemp", tmpl, errno).Message());
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  struct stat st;
  // A test may have removed the directory itself; then there is nothing left to do.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  int dir = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) removeContents(dir, st.st_dev, path_);
  if (::rmdir(path_.c_str()) != 0) {
    std::fprintf(stderr, "TempDir: %s\n", core::OsError("remove", path_, errno).Message().c_str());
  }
}

std::string TempDir::Join(std::string_view relpath) const {
  if (relpath.empty()) return path_;
  if (relpath.front() == '/') testBug("absolute path given as relative: " + std::string(relpath));
  std::string_view rest = relpath;
  // Checks whole components: "a/../b" aborts, while "a..b" passes. The last component is tested
  // before the break, as substr with npos takes all that remains.
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..")
      testBug("path leaves the directory: " + std::string(relpath));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path_ + "/" + std::string(relpath);
}

std::string TempDir::MakeDirs(std::string_view relpath) const {
  std::string full = Join(relpath);
  if (int err = mkdirAll(full); err != 0) {
    ADD_FAILURE() << core::OsError("mkdir", full, err).Message();
  }
  return full;
}

std::string TempDir::Write(std::string_view relpath, std::string_view content, mode_t mode) const {
  std::string full = Join(relpath);
  // A slash is always found, since path_ itself contains the one before its generated name.
  size_t slash = full.rfind('/');
  if (int err = mkdirAll(full.substr(0, slash)); err != 0) {
    ADD_FAILURE() << core::OsError("mkdir", full.substr(0, slash), err).Message();
    return full;
  }
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    ADD_FAILURE() << core::OsError("open", full, errno).Message();
    return full;
  }
  size_t done = 0;
  // write may take fewer bytes than asked, so each round resumes at done; an interrupted call is
  // retried without moving it.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << core::OsError("write", full, errno).Message();
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);  // the umask must not change what the test asked for
  ::close(fd);
  return full;
}

std::string TempDir::Read(std::string_view relpath) const {
  auto content = core::ReadFile(Join(relpath));
  if (!content) {
    ADD_FAILURE() << content.error().Message();
    return {};
  }
  return std::move(*content);
}

bool TempDir::Exists(std::string_view relpath) const {
  struct stat st;
  // lstat looks at the entry itself, so a dangling symbolic link exists.
  return ::lstat(Join(relpath).c_str(), &st) == 0;
}

}  // namespace kelpo::testing

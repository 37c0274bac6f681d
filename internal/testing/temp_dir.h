// TempDir: a private temporary directory for one test, removed with everything in it
// when the test is done.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kelpo::testing {

// TempDir creates a fresh directory under $TMPDIR (or /tmp) and removes it
// recursively on destruction. The removal never follows symbolic links and never
// descends into another file system mounted inside, so a test that leaves a mount
// behind cannot take that file system's contents with it.
//
// Relative paths must stay inside the directory ("" is the directory itself; ".."
// components and absolute paths are test bugs and abort). Failures are reported as
// GoogleTest failures. Not for concurrent use.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  // The absolute path of `relpath` inside the directory.
  std::string Join(std::string_view relpath) const;
  // Writes `content` to `relpath`, creating parent directories (0755); returns the
  // absolute path.
  std::string Write(std::string_view relpath, std::string_view content, mode_t mode = 0644) const;
  // Creates `relpath` and its parents as directories; returns the absolute path.
  std::string MakeDirs(std::string_view relpath) const;
  // The whole content of `relpath`; a failure to read is a test failure and gives "".
  std::string Read(std::string_view relpath) const;
  bool Exists(std::string_view relpath) const;

 private:
  std::string path_;
};

}  // namespace kelpo::testing

// FileFaults drives the file layer's fault hook (core::SetFaultHook) for one test: it
// records every call that changes a file below a root directory, can fail one of them,
// and can look at the files before each call, which is what a crash at that moment
// would leave behind.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpo::testing {

// FileFaults installs the hook while it lives; one at a time, on the test's thread.
// Calls on paths outside root pass untouched and unrecorded.
class FileFaults {
 public:
  explicit FileFaults(std::string root);
  ~FileFaults();
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // FailAt makes call number n (from 1, counted from now) fail with err; 0 fails none.
  // The record starts again.
  void FailAt(int n, int err = 5 /* EIO */);
  // OnEach runs probe before every recorded call (the failed one included); empty
  // removes it.
  void OnEach(std::function<void(std::string_view op, const std::string& path)> probe);
  // The calls recorded since FailAt, as "OP PATH".
  const std::vector<std::string>& Calls() const { return calls_; }

  // CheckDurable tells what in Calls() breaks the order that makes a replacement
  // survive a power cut: every rename onto a path after an fsync of a temporary beside
  // it (".NAME.tmp-*"), unless `link_only` holds for the path, and followed by an fsync
  // of its directory. Empty when all is well.
  std::string CheckDurable(
      const std::function<bool(const std::string& path)>& link_only = nullptr) const;

 private:
  static int hook(std::string_view op, const std::string& path);

  std::string root_;
  int fail_at_ = 0;
  int err_ = 0;
  std::vector<std::string> calls_;
  std::function<void(std::string_view, const std::string&)> probe_;
};

// CheckCrashSafety drives a writer through every failure the file layer can meet.
// `write` runs the writer (true: it reported success) on the files below root, of
// which `watched` are the ones it may change. First a clean run records the writer's
// calls and the new content, and its calls must follow CheckDurable's order (a path
// that ends up a symbolic link needs no synced temporary). Then, for each call in turn,
// from the same files as before: that call fails; before every call each watched file
// holds its old or its new content (what a crash there would leave); the run must
// report the failure, leave old or new content and no temporary; and a retry without
// the fault must succeed and leave exactly the new content. Failures are reported
// through GoogleTest, with the failed call named.
void CheckCrashSafety(const std::string& root, const std::vector<std::string>& watched,
                      const std::function<bool()>& write);

}  // namespace kelpo::testing

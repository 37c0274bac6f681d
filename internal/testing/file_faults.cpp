/*
 * A FileFaults object registers a static hook with the file layer; the hook finds the object
 * through a global pointer, records the operation, runs the probe and returns the error number for
 * the chosen call or 0. CheckDurable reads that record afterwards and checks the order of its
 * entries. CheckCrashSafety combines them: a clean run counts the calls, then each call gets a
 * round of restore, failed run and retry. Nothing here is locked, so the writer has to make its
 * calls on the test's thread.
 */
#include "internal/testing/file_faults.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "internal/core/fs.h"

namespace kelpo::testing {
namespace {

namespace fs = std::filesystem;

// The object the static hook works for, as the hook receives no object of its own; null when none
// lives.
FileFaults* active = nullptr;

// A tree's entries by path: a directory, a file with its bytes and mode, or a link.
struct Entry {
  fs::file_type type;
  std::string data;  // file content or link target
  fs::perms perms;
};
using Tree = std::map<fs::path, Entry>;

Tree takeTree(const std::string& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // symlink_status does not follow links, so a link is stored as a link even when its target is
    // missing.
    const fs::file_status st = e.symlink_status();
    Entry entry{st.type(), {}, st.permissions()};
    if (st.type() == fs::file_type::symlink) {
      entry.data = fs::read_symlink(e.path()).string();
    } else if (st.type() == fs::file_type::regular) {
      entry.data = core::ReadFile(e.path()).value_or("");
    }
    tree[e.path()] = std::move(entry);
  }
  return tree;
}

// restoreTree empties root and lays out tree again, parents before children.
void restoreTree(const std::string& root, const Tree& tree) {
  // Restoring uses std::filesystem and streams rather than the file layer, so it adds nothing to
  // the record and cannot hit the scripted fault.
  for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
  // The map orders paths element by element, which puts a directory before its contents, so the
  // parent exists when an entry is created.
  for (const auto& [path, entry] : tree) {
    if (entry.type == fs::file_type::directory) {
      fs::create_directory(path);
    } else if (entry.type == fs::file_type::symlink) {
      fs::create_symlink(entry.data, path);
      // Setting permissions would follow the link and change its target, or throw if the target
      // does not exist.
      continue;
    } else {
      // The temporary stream closes at the end of this statement, so the bytes are written before
      // a read-only mode can be applied below.
      std::ofstream(path, std::ios::binary) << entry.data;
    }
    fs::permissions(path, entry.perms);
  }
}

// What a watched path holds: its bytes, its link target, or that it is missing.
std::map<std::string, std::string> readWatched(const std::vector<std::string>& watched) {
  std::map<std::string, std::string> out;
  for (const auto& path : watched) {
    std::error_code ec;
    // Links are tested first, so a link is compared by where it points and not by the bytes behind
    // it.
    if (fs::is_symlink(path, ec)) {
      out[path] = "link to " + fs::read_symlink(path).string();
    } else if (auto content = core::ReadFile(path)) {
      out[path] = *content;
    } else {
      out[path] = "missing";
    }
  }
  return out;
}

// Temporaries left below root.
std::vector<std::string> leftovers(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.ends_with(".tmp")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

}  // namespace

FileFaults::FileFaults(std::string root) : root_(std::move(root)) {
  active = this;
  core::SetFaultHook(&FileFaults::hook);
}

FileFaults::~FileFaults() {
  core::SetFaultHook(nullptr);
  active = nullptr;
}

void FileFaults::FailAt(int n, int err) {
  fail_at_ = n;
  err_ = err;
  // The hook takes the size of this list as the call number, so clearing it restarts the count at
  // 1.
  calls_.clear();
}

void FileFaults::OnEach(std::function<void(std::string_view op, const std::string& path)> probe) {
  probe_ = std::move(probe);
}

int FileFaults::hook(std::string_view op, const std::string& path) {
  FileFaults* f = active;
  if (f == nullptr || !path.starts_with(f->root_)) return 0;
  f->calls_.push_back(fmt::format("{} {}", op, path));
  if (f->probe_) f->probe_(op, path);
  // The call is already in the list, so the size is its own number and is at least 1; a fail_at_
  // of 0 therefore never matches.
  return static_cast<int>(f->calls_.size()) == f->fail_at_ ? f->err_ : 0;
}

std::string FileFaults::CheckDurable(
    const std::function<bool(const std::string& path)>& link_only) const {
  for (size_t i = 0; i < calls_.size(); ++i) {
    if (!calls_[i].starts_with("rename ")) continue;
    const std::string target = calls_[i].substr(7);
    // For a rename onto /r/a.conf this is "fsync /r/.a.conf.tmp-", and the loop below accepts
    // whatever suffix follows.
    const std::string temp_prefix =
        fmt::format("fsync {}/.{}.tmp-", core::DirName(target), core::BaseName(target));
    bool synced_before = link_only && link_only(target);
    for (size_t j = 0; j < i && !synced_before; ++j) {
      synced_before = calls_[j].starts_with(temp_prefix);
    }
    bool dir_synced_after = false;
    // A later sync of the directory need not come directly after the rename, so one sync can cover
    // several renames in the same directory.
    for (size_t j = i + 1; j < calls_.size() && !dir_synced_after; ++j) {
      dir_synced_after = calls_[j] == "fsync " + core::DirName(target);
    }
    if (!synced_before) return "renamed onto " + target + " before its temporary was synced";
    if (!dir_synced_after) return "renamed onto " + target + " without a sync of its directory";
  }
  return {};
}

void CheckCrashSafety(const std::string& root, const std::vector<std::string>& watched,
                      const std::function<bool()>& write) {
  const Tree before = takeTree(root);
  const auto old_files = readWatched(watched);
  FileFaults faults(root);
  ASSERT_TRUE(write()) << "the clean run failed";
  // A copy, because FailAt clears the list that Calls() refers to, and the loop still needs its
  // length and names.
  const std::vector<std::string> calls = faults.Calls();
  const auto new_files = readWatched(watched);
  ASSERT_FALSE(calls.empty()) << "the writer made no call through the file layer";
  EXPECT_EQ(faults.CheckDurable([](const std::string& path) { return fs::is_symlink(path); }), "");

  for (size_t i = 1; i <= calls.size(); ++i) {
    SCOPED_TRACE(fmt::format("call {} failed: {}", i, calls[i - 1]));
    restoreTree(root, before);
    bool torn = false;
    auto check = [&](std::string_view when) {
      for (const auto& [path, now] : readWatched(watched)) {
        if (now == old_files.at(path) || now == new_files.at(path)) continue;
        ADD_FAILURE() << path << " holds neither its old nor its new content " << when << ":\n"
                      << now;
        // Once a mixed state is reported, the probe stays quiet for the rest of this run instead
        // of repeating the failure before each call.
        torn = true;
      }
    };
    faults.FailAt(static_cast<int>(i));
    faults.OnEach([&](std::string_view op, const std::string& path) {
      if (!torn) check(fmt::format("before {} {}", op, path));
    });
    EXPECT_FALSE(write()) << "the failed call ended in a success";
    // The probe holds references to torn and check, which end with this round, and the retry is
    // not meant to be probed.
    faults.OnEach(nullptr);
    check("after the failed run");
    EXPECT_EQ(leftovers(root), std::vector<std::string>());

    // The tree is not restored here: the retry starts from whatever the failed run left behind.
    faults.FailAt(0);
    EXPECT_TRUE(write()) << "the retry failed";
    EXPECT_EQ(readWatched(watched), new_files) << "the retry left other content";
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace kelpo::testing

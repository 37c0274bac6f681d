// The file writers of the storage, overlay and enrollment packages, driven through
// their own functions with every write, sync and rename failed in turn: each file holds
// its old content or its new one at every step, the failure is reported, and a retry
// leaves the new content.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/agent/enroll/enroll.h"
#include "internal/agent/storage/fstab.h"
#include "internal/agent/storage/nfs.h"
#include "internal/agent/wireguard/wireguard.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/file_faults.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/traced_run.h"
#include "pkg/poolmanifest/manifest.h"

namespace kelpo {
namespace {

using kelpo::testing::CheckCrashSafety;
using kelpo::testing::TempDir;

constexpr char kFstab[] =
    "# /etc/fstab: static file system information.\n"
    "UUID=0b0d / ext4 defaults 0 1\n"
    "UUID=77aa /var/lib/kelpo/storage/pools/p1 xfs defaults,pquota,nofail 0 2\n";

TEST(CrashSafetyTest, FstabEntryAddedAndRemoved) {
  TempDir dir;
  const std::string path = dir.Write("etc/fstab", kFstab);
  CheckCrashSafety(dir.Path(), {path}, [&] {
    return storage::ensureFstabEntry(core::Context::Background(), system::SystemFiles(), path,
                                     "/var/lib/kelpo/storage/pools/p2",
                                     "UUID=99cc /var/lib/kelpo/storage/pools/p2 xfs "
                                     "defaults,pquota,nofail 0 2")
        .has_value();
  });
  dir.Write("etc/fstab", kFstab);
  CheckCrashSafety(dir.Path(), {path}, [&] {
    return storage::removeFstabMount(core::Context::Background(), system::SystemFiles(), path,
                                     "/var/lib/kelpo/storage/pools/p1")
        .has_value();
  });
}

TEST(CrashSafetyTest, ExportsLineAddedAndRemoved) {
  TempDir dir;
  const std::string old_exports =
      "/srv/other 10.10.0.0/24(ro)\n"
      "/var/lib/kelpo/storage/pools/p1 10.10.0.0/24(rw,sync,no_subtree_check,root_squash)\n";
  const std::string path = dir.Write("etc/exports", old_exports);
  CheckCrashSafety(dir.Path(), {path}, [&] {
    return storage::internal::ensureExportEntry(
               core::Context::Background(), system::SystemFiles(), path,
               "/var/lib/kelpo/storage/pools/p2",
               storage::internal::exportLine("/var/lib/kelpo/storage/pools/p2", "10.10.0.0/24"))
        .has_value();
  });
  dir.Write("etc/exports", old_exports);
  CheckCrashSafety(dir.Path(), {path}, [&] {
    return storage::removeExport(core::Context::Background(), system::SystemFiles(), path,
                                 "/var/lib/kelpo/storage/pools/p1")
        .has_value();
  });
}

TEST(CrashSafetyTest, WireGuardConfigReplaced) {
  TempDir dir;
  const std::string path = dir.Write(
      "etc/wireguard/wg0.conf", "[Interface]\nAddress = 10.10.0.1/24\nListenPort = 51820\n", 0600);
  CheckCrashSafety(dir.Path(), {path}, [&] {
    return wireguard::writeConfig(system::SystemFiles(), path,
                                  "[Interface]\nAddress = 10.10.0.1/24\nListenPort = 51820\n\n"
                                  "[Peer]\nPublicKey = x\nAllowedIPs = 10.10.0.2/32\n")
        .has_value();
  });
}

// The identity files are staged together and renamed into place one after another, as
// enrollment does, then their directory is synced.
TEST(CrashSafetyTest, IdentityFilesReplaced) {
  TempDir dir;
  const std::vector<std::string> names = {"key.pem", "cert.pem", "ca.pem", "token.sha256"};
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back(dir.Write("data/" + name, "old " + name, 0600));
  CheckCrashSafety(dir.Path(), paths, [&] {
    std::vector<enroll::internal::PendingFile> pending;
    for (const auto& path : paths) {
      auto staged = enroll::internal::writeFile(path, "new " + core::BaseName(path));
      if (!staged) return false;
      pending.push_back(std::move(*staged));
    }
    for (auto& file : pending) {
      if (!file.Commit()) return false;
    }
    return core::SyncDir(dir.Join("data")).has_value();
  });
}

// The system calls a traced writer is failed or killed at; rename has other names on
// some machines.
constexpr char kTraced[] = "write,fsync,rename,renameat,renameat2";

int traced(const std::function<bool(bool warm_up)>& write, const std::string& inject,
           const std::string& trace_file) {
  return kelpo::testing::RunTraced(write, kTraced, inject, trace_file);
}

// The pool manifest is written by its own system calls, out of the file layer's reach:
// strace fails or kills the writer at each write, fsync and rename in turn.
TEST(CrashSafetyTest, PoolManifestUnderStrace) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  TempDir dir;
  const std::string pool = dir.MakeDirs("pools/p1");
  const std::string old_text = R"({"version":1,"pool_id":"p1","storages":[]})";
  const std::string new_text =
      R"({"version":1,"pool_id":"p1","storages":[{"id":"s1","name":"db","size_bytes":1048576}]})";
  const std::string file = poolmanifest::FilePath(pool);
  auto reset = [&] {
    std::filesystem::remove_all(poolmanifest::Dir(pool));
    ASSERT_TRUE(poolmanifest::WriteManifest(pool, old_text));
  };
  const std::string scratch = dir.MakeDirs("pools/scratch");
  auto write = [&](bool warm_up) {
    return poolmanifest::WriteManifest(warm_up ? scratch : pool, new_text).has_value();
  };
  const std::string trace = dir.Join("trace");

  reset();
  ASSERT_EQ(traced(write, "", trace), 0);
  if (core::ReadFile(file).value_or("") != new_text) {
    GTEST_SKIP() << "strace could not trace the child here";
  }
  std::map<std::string, int> counts = kelpo::testing::TracedCalls(trace);
  ASSERT_EQ(counts["write"], 1) << core::ReadFile(trace).value_or("");
  ASSERT_GT(counts["fsync"], 0) << core::ReadFile(trace).value_or("");

  for (const auto& [name, count] : counts) {
    for (int n = 1; n <= count; ++n) {
      SCOPED_TRACE(fmt::format("{} number {}", name, n));
      const std::string at = fmt::format("{}:error=EIO:when={}", name, n);
      // Killed there: a crash.
      reset();
      EXPECT_EQ(traced(write, at + ":signal=SIGKILL", trace), -1);
      const std::string crashed = core::ReadFile(file).value_or("missing");
      EXPECT_TRUE(crashed == old_text || crashed == new_text) << crashed;
      // Failed there: the failure is reported unless the new text is in place.
      reset();
      const int exit = traced(write, at, trace);
      const std::string failed = core::ReadFile(file).value_or("missing");
      EXPECT_TRUE(failed == old_text || failed == new_text) << failed;
      if (exit == 0) {
        EXPECT_EQ(failed, new_text) << "a failed write ended in a success";
      }
      EXPECT_TRUE(write(false)) << "the retry failed";
      EXPECT_EQ(core::ReadFile(file).value_or("missing"), new_text);
    }
  }
}

}  // namespace
}  // namespace kelpo

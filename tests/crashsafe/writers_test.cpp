// The file writers of the storage, overlay and enrollment packages, driven through
// their own functions with every write, sync and rename failed in turn: each file holds
// its old content or its new one at every step, the failure is reported, and a retry
// leaves the new content.
#include <gtest/gtest.h>

#include <string>

#include "internal/agent/enroll/enroll.h"
#include "internal/agent/storage/fstab.h"
#include "internal/agent/storage/nfs.h"
#include "internal/agent/wireguard/wireguard.h"
#include "internal/core/fs.h"
#include "internal/testing/file_faults.h"
#include "internal/testing/temp_dir.h"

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
    return storage::ensureFstabEntry(path, "/var/lib/kelpo/storage/pools/p2",
                                     "UUID=99cc /var/lib/kelpo/storage/pools/p2 xfs "
                                     "defaults,pquota,nofail 0 2")
        .has_value();
  });
  dir.Write("etc/fstab", kFstab);
  CheckCrashSafety(dir.Path(), {path}, [&] {
    return storage::removeFstabMount(path, "/var/lib/kelpo/storage/pools/p1").has_value();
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
               path, "/var/lib/kelpo/storage/pools/p2",
               storage::internal::exportLine("/var/lib/kelpo/storage/pools/p2", "10.10.0.0/24"))
        .has_value();
  });
  dir.Write("etc/exports", old_exports);
  CheckCrashSafety(dir.Path(), {path}, [&] {
    return storage::removeExport(path, "/var/lib/kelpo/storage/pools/p1").has_value();
  });
}

TEST(CrashSafetyTest, WireGuardConfigReplaced) {
  TempDir dir;
  const std::string path = dir.Write(
      "etc/wireguard/wg0.conf", "[Interface]\nAddress = 10.10.0.1/24\nListenPort = 51820\n", 0600);
  CheckCrashSafety(dir.Path(), {path}, [&] {
    return wireguard::writeConfig(path,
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

}  // namespace
}  // namespace kelpo

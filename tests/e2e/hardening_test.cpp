// The agent binary with an identity directory that an operator has rearranged, and
// with process events a service manager may send: links, read-only storage, a log
// reader that goes away, a hang-up.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

namespace fs = std::filesystem;
using HardeningTest = ControlPlaneTest;

// The private key behind a link is refused by name; nothing of the link's target
// changes.
TEST_F(HardeningTest, KeyBehindASymbolicLinkIsRefused) {
  ASSERT_FALSE(EnrollOnce().empty());
  const std::string elsewhere = tmp_.Join("elsewhere-key.pem");
  fs::rename(DataFile("key.pem"), elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0640), 0);
  fs::create_symlink(elsewhere, DataFile("key.pem"));

  auto agent = StartAgent();
  EXPECT_EQ(agent->WaitExit(kWait), 1);
  auto failed = agent->WaitForLog("ERROR", "loading identity failed", std::chrono::milliseconds(0));
  ASSERT_TRUE(failed) << agent->Stderr();
  EXPECT_EQ(failed->Get("err"), "enroll: load keypair: " + DataFile("key.pem") +
                                    " is a symbolic link; the private key must be a regular file");
  EXPECT_EQ(FileMode(elsewhere), 0640);
}

// A data directory moved elsewhere and linked, whose CA is a link to a bundle that
// others read: the agent starts, the bundle keeps its mode, the key is hardened.
TEST_F(HardeningTest, LinkedDirectoryAndSharedCABundleAreLeftAsTheyAre) {
  ASSERT_FALSE(EnrollOnce().empty());
  const std::string bundle = tmp_.Join("shared/ca-bundle.pem");
  fs::create_directories(tmp_.Join("shared"));
  fs::rename(DataFile("ca.pem"), bundle);
  ASSERT_EQ(::chmod(bundle.c_str(), 0644), 0);
  fs::create_symlink(bundle, DataFile("ca.pem"));
  const std::string moved = tmp_.Join("moved-data");
  fs::rename(DataDir(), moved);
  fs::create_directory_symlink(moved, DataDir());
  ASSERT_EQ(::chmod((moved + "/key.pem").c_str(), 0644), 0);

  auto agent = StartAgent();
  ASSERT_TRUE(WaitForRegisters(2)) << agent->Stderr();
  EXPECT_EQ(FileMode(bundle), 0644);
  EXPECT_EQ(FileMode(moved + "/key.pem"), 0600);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

// Storage mounted read-only: with every mode already right there is nothing to write.
TEST_F(HardeningTest, ReadOnlyDataDirectoryWithRightModesStarts) {
  ASSERT_FALSE(EnrollOnce().empty());
  if (::mount(DataDir().c_str(), DataDir().c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "a read-only bind mount needs root and CAP_SYS_ADMIN: " << strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{DataDir()};
  ASSERT_EQ(::mount(nullptr, DataDir().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0)
      << strerror(errno);

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForLog("INFO", "kelpo-agent started", kWait)) << agent->Stderr();
  EXPECT_TRUE(WaitForRegisters(2));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

// Standard error on a pipe whose reader went away: writing the log fails, and the
// agent goes on serving its tasks.
TEST_F(HardeningTest, LosingTheLogReaderKeepsTheAgentServing) {
  auto agent = StartAgent({"--pairing-token", kToken});
  ASSERT_TRUE(WaitForRegisters(1));
  agent->CloseStderr();

  const std::string id = server_->Dispatch("nope", {});
  auto result = WaitForResult(id);
  ASSERT_TRUE(result) << "the agent did not survive its first log line";
  EXPECT_EQ(result->error, "task: unknown type \"nope\"");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

}  // namespace
}  // namespace kelpo::e2e

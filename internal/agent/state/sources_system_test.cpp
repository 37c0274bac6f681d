// The change sources for real: the kernel's uevents for a loop device the test adds and
// removes, inotify events for files the test writes in a temporary directory, a
// receive-buffer overrun on the uevent socket, and the runner's end with real sources.
// The uevent tests need root.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/agent/state/runner.h"
#include "internal/agent/state/sources.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/hotplug_disk.h"
#include "internal/testing/stub_state.h"
#include "internal/testing/temp_dir.h"
#include "pkg/nodestate/storage.h"

namespace kelpo::state {
namespace {

using namespace std::chrono_literals;
using kelpo::testing::LoopControl;
using kelpo::testing::TempDir;
using Steady = std::chrono::steady_clock;

// Bound for an event to arrive; only a broken source comes near it.
constexpr auto kWait = 10s;
// How long a test waits to see that no signal comes. Events arrive within
// microseconds, so a signal that should not be there shows well within this.
constexpr auto kQuiet = 300ms;

// Counter counts signals and lets the test wait for them.
struct Counter {
  std::atomic<int> n{0};
  std::function<void()> Func() {
    return [this] { ++n; };
  }
  bool WaitAbove(int before, std::chrono::milliseconds timeout = kWait) const {
    const auto until = Steady::now() + timeout;
    while (n.load() <= before) {
      if (Steady::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// Runs a source (or any watch) on a thread of its own until destroyed.
struct Watching {
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  std::thread thread;
  explicit Watching(std::function<void(const core::Context&)> run) {
    thread = std::thread([this, run = std::move(run)] { run(ctx); });
  }
  ~Watching() {
    ctx.Cancel();
    thread.join();
  }
};

// Skips the test unless it may listen to uevents and add loop devices.
#define REQUIRE_UEVENTS(loops)                                                             \
  do {                                                                                     \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the uevent group and loop-control"; \
    if (!(loops).Usable()) GTEST_SKIP() << (loops).Error();                                \
  } while (false)

// Adds and removes loop devices until the source has signalled: it listens from then on.
void waitListening(LoopControl& loops, const Counter& count) {
  for (int i = 0; i < 20 && count.n.load() == 0; ++i) {
    auto n = loops.Add();
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_TRUE(loops.Remove(*n));
    count.WaitAbove(0, 500ms);
  }
  ASSERT_GT(count.n.load(), 0) << "the source never signalled";
}

TEST(UdevSourceTest, SignalsWhenABlockDeviceIsAddedAndWhenItIsRemoved) {
  LoopControl loops;
  REQUIRE_UEVENTS(loops);
  Counter count;
  udevSource source;
  Watching watching([&](const core::Context& ctx) { source.Run(ctx, count.Func()); });
  waitListening(loops, count);
  std::this_thread::sleep_for(kQuiet);  // the warm-up's last events

  int before = count.n.load();
  auto n = loops.Add();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_TRUE(count.WaitAbove(before)) << "no signal for adding loop" << *n;
  std::this_thread::sleep_for(kQuiet);
  before = count.n.load();
  auto removed = loops.Remove(*n);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(count.WaitAbove(before)) << "no signal for removing loop" << *n;
}

TEST(UdevSourceTest, AnOverrunReceiveBufferIsSignalledAndListeningGoesOn) {
  LoopControl loops;
  REQUIRE_UEVENTS(loops);
  // The socket udevSource makes, with the smallest receive buffer the kernel allows.
  core::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
  ASSERT_TRUE(fd.Valid()) << std::strerror(errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  int tiny = 1;
  ASSERT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &tiny, sizeof tiny), 0);
  timeval timeout{.tv_sec = 1, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);

  // Nobody reads while a storm of events arrives: the kernel drops what does not fit.
  for (int i = 0; i < 10; ++i) {
    auto n = loops.Add();
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_TRUE(loops.Remove(*n));
  }

  Counter count;
  Watching watching(
      [&](const core::Context& ctx) { internal::watchUevents(ctx, fd.Get(), count.Func()); });
  ASSERT_TRUE(count.WaitAbove(0)) << "the overrun was not signalled";

  int roomy = 1 << 20;
  ASSERT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &roomy, sizeof roomy), 0);
  std::this_thread::sleep_for(kQuiet);
  const int before = count.n.load();
  auto n = loops.Add();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_TRUE(count.WaitAbove(before)) << "listening ended after the overrun";
  EXPECT_TRUE(loops.Remove(*n));
}

TEST(FileWatchSourceTest, SignalsForEveryKindOfChangeToItsFileOnly) {
  TempDir dir;
  Counter count;
  auto source = newFileWatchSource("facts", dir.Join("reboot-required"));
  Watching watching([&](const core::Context& ctx) { source->Run(ctx, count.Func()); });
  // Writes until the watch is in place.
  for (int i = 0; i < 100 && count.n.load() == 0; ++i) {
    dir.Write("reboot-required", "warm-up");
    count.WaitAbove(0, 100ms);
  }
  ASSERT_GT(count.n.load(), 0) << "the watch never signalled";
  ASSERT_EQ(::unlink(dir.Join("reboot-required").c_str()), 0);
  std::this_thread::sleep_for(kQuiet);

  struct Step {
    std::string what;
    std::function<void()> act;
    bool signals;
  };
  const std::string target = dir.Join("reboot-required");
  const Step steps[] = {
      {"another file created", [&] { dir.Write("reboot-required.dpkg-new", "x"); }, false},
      {"a subdirectory made", [&] { dir.MakeDirs("sub"); }, false},
      {"created", [&] { dir.Write("reboot-required", ""); }, true},
      {"written", [&] { dir.Write("reboot-required", "*** System restart required ***\n"); }, true},
      {"mode changed", [&] { ASSERT_EQ(::chmod(target.c_str(), 0600), 0); }, true},
      {"renamed away", [&] { ASSERT_EQ(::rename(target.c_str(), dir.Join("moved").c_str()), 0); },
       true},
      {"another file renamed",
       [&] { ASSERT_EQ(::rename(dir.Join("moved").c_str(), dir.Join("moved-2").c_str()), 0); },
       false},
      {"renamed back into place",
       [&] { ASSERT_EQ(::rename(dir.Join("moved-2").c_str(), target.c_str()), 0); }, true},
      {"deleted", [&] { ASSERT_EQ(::unlink(target.c_str()), 0); }, true},
      {"the same name in a subdirectory", [&] { dir.Write("sub/reboot-required", "x"); }, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const int before = count.n.load();
    s.act();
    if (s.signals) {
      EXPECT_TRUE(count.WaitAbove(before));
      std::this_thread::sleep_for(50ms);  // the rest of this step's events
    } else {
      std::this_thread::sleep_for(kQuiet);
      EXPECT_EQ(count.n.load(), before);
    }
  }
}

TEST(FileWatchSourceTest, AnOverflowedEventQueueIsSignalled) {
  TempDir dir;
  auto limit = core::ReadFile("/proc/sys/fs/inotify/max_queued_events");
  ASSERT_TRUE(limit) << limit.error().Message();
  const long max_events = std::stol(std::string(core::TrimSpace(*limit)));
  core::Fd fd(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_GE(::inotify_add_watch(fd.Get(), dir.Path().c_str(), 0x3CE), 0);
  // Unread, the queue fills; writes to two files in turn, which the kernel cannot
  // merge, none of them to the watched name.
  core::Fd a(::open(dir.Join("a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  core::Fd b(::open(dir.Join("b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(a && b);
  for (long i = 0; i <= max_events; ++i) {
    ASSERT_EQ(::write((i % 2 == 0 ? a : b).Get(), "x", 1), 1);
  }

  Counter count;
  Watching watching([&](const core::Context& ctx) {
    internal::watchInotify(ctx, fd.Get(), "reboot-required", count.Func());
  });
  EXPECT_TRUE(count.WaitAbove(0)) << "the overflow was not signalled";
}

TEST(FileWatchSourceTest, AMissingDirectoryEndsTheWatchAtOnce) {
  TempDir dir;
  auto source = newFileWatchSource("apt", dir.Join("no-such-dir/status"));
  Counter count;
  source->Run(core::Context::Background(), count.Func());  // returns instead of waiting
  EXPECT_EQ(count.n.load(), 0);
}

// The inotify descriptors this process holds.
int inotifyDescriptors() {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == "anon_inode:inotify") ++n;
  }
  return n;
}

// Start-up's two file watches on one event loop: one inotify descriptor serves both,
// each file signals its own watch only, in the same directory and in another.
TEST(WatchesTest, FileWatchesShareOneInotifyDescriptorAndSignalOnlyTheirOwn) {
  TempDir dir;
  dir.MakeDirs("lib");
  auto loop = core::EventLoop::New();
  ASSERT_TRUE(loop) << loop.error().Message();
  const int before = inotifyDescriptors();
  Counter reboot, status, neighbour;
  auto watches = std::make_unique<Watches>(*loop);
  ASSERT_TRUE(
      newFileWatchSource("facts", dir.Join("reboot-required"))->Attach(*watches, reboot.Func()));
  ASSERT_TRUE(newFileWatchSource("apt", dir.Join("lib/status"))->Attach(*watches, status.Func()));
  ASSERT_TRUE(
      newFileWatchSource("other", dir.Join("neighbour"))->Attach(*watches, neighbour.Func()));
  EXPECT_EQ(inotifyDescriptors(), before + 1);
  Watching serving([&](const core::Context& ctx) { (*loop)->Run(ctx); });

  dir.Write("lib/status", "Package: x\n");
  EXPECT_TRUE(status.WaitAbove(0));
  dir.Write("reboot-required", "");
  EXPECT_TRUE(reboot.WaitAbove(0));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(neighbour.n.load(), 0) << "a file of the same directory signalled another's watch";
  const int reboots = reboot.n.load();
  dir.Write("neighbour", "x");
  EXPECT_TRUE(neighbour.WaitAbove(0));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(reboot.n.load(), reboots);

  watches.reset();  // ends the watches and closes the descriptor
  serving.ctx.Cancel();
  EXPECT_EQ(inotifyDescriptors(), before);
}

// The runner with the sources of start-up pointed at a temporary directory: cancelling
// its context ends the loop serving them, and Run, at once.
TEST(RunnerSourcesTest, CancellationEndsRealSourcesWithinAboutASecond) {
  TempDir dir;
  auto producer =
      kelpo::testing::StubProducer::Giving("storage", std::make_shared<nodestate::StorageState>());
  Runner r;
  r.Manager = Manager::NewManager(nullptr, {producer});
  r.Sources = {std::make_shared<udevSource>(), newFileWatchSource("facts", dir.Join("a")),
               newFileWatchSource("apt", dir.Join("b"))};
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::atomic<bool> returned{false};
  std::thread t([&] {
    r.Run(ctx, nullptr);
    returned = true;
  });
  ASSERT_TRUE(producer->WaitForCollections(1, kWait));
  std::this_thread::sleep_for(1500ms);  // every source is watching by now
  EXPECT_FALSE(returned.load()) << "Run returned before its context ended";

  const auto cancelled = Steady::now();
  ctx.Cancel();
  t.join();
  const auto took = Steady::now() - cancelled;
  std::printf(
      "Run returned %lld ms after the cancellation\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Room for a loaded machine.
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace kelpo::state

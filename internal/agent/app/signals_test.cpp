// The signal binding: SIGINT, SIGTERM and SIGHUP end the stop context, through the
// handler's pipe or the loop's signalfd; release restores the dispositions and the
// signal mask when no signal came. Signal delivery is tested in
// death-test children, so that a mistake ends a child rather than the test binary.
#include "internal/agent/app/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace kelpo::app {
namespace {

bool isDefault(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

bool blockedHere(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

class SignalBindingDeathTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A thread started before the binding (as libraries start theirs) must neither take
// the signal away nor die of it.
TEST_P(SignalBindingDeathTest, FirstSignalCancelsAndLaterOnesAreSwallowed) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        std::thread earlier([] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
        SignalBinding binding;
        core::Context stop = binding.Bind(core::Context::Background());
        kill(getpid(), sig);
        stop.Wait();
        if (!binding.Received() || stop.Err()->Message() != "context canceled") std::_Exit(3);
        kill(getpid(), SIGINT);
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGHUP);
        binding.Release();
        kill(getpid(), sig);
        earlier.detach();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// With every thread blocking the signal (each started after the binding), the kernel
// keeps it pending for the process, and the loop's signalfd takes it.
TEST_P(SignalBindingDeathTest, ASignalEveryThreadBlocksReachesTheSignalfd) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        auto loop = core::EventLoop::New();
        if (!loop) std::_Exit(2);
        SignalBinding binding;
        core::Context stop = binding.Bind(core::Context::Background(), *loop);
        core::Context serving = core::Context::WithCancel(core::Context::Background());
        std::thread server([&] { (*loop)->Run(serving); });
        kill(getpid(), sig);
        stop.Wait();
        if (!binding.Received()) std::_Exit(3);
        binding.Release();
        serving.Cancel();
        server.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalBindingDeathTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto& case_info) {
                           return std::string(sigabbrev_np(case_info.param));
                         });

TEST(SignalBindingTest, ReleaseWithoutSignalRestoresTheDispositions) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ASSERT_TRUE(isDefault(sig)) << sig;
  {
    SignalBinding binding;
    EXPECT_TRUE(isDefault(SIGTERM)) << "handled before Bind";
    core::Context stop = binding.Bind(core::Context::Background());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      EXPECT_FALSE(isDefault(sig)) << sig;
      EXPECT_TRUE(blockedHere(sig)) << sig;
    }
    binding.Release();
    EXPECT_FALSE(binding.Received());
    EXPECT_FALSE(stop.Done());
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_TRUE(isDefault(sig)) << sig;
    EXPECT_FALSE(blockedHere(sig)) << sig;
  }
}

TEST(SignalBindingTest, BoundContextFollowsItsParent) {
  core::Context parent = core::Context::WithCancel(core::Context::Background());
  SignalBinding binding;
  core::Context stop = binding.Bind(parent);
  parent.Cancel();
  EXPECT_TRUE(stop.Done());
  binding.Release();
  EXPECT_FALSE(binding.Received());
}

TEST(BrokenPipeDeathTest, AWriteToAPipeWithoutReaderIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        IgnoreBrokenPipes();
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(3);
        close(fds[0]);
        if (write(fds[1], "x", 1) != -1 || errno != EPIPE) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelpo::app

// The signal binding: SIGINT and SIGTERM end the stop context; release restores the
// mask when no signal came. Signal delivery is tested in death-test children, which
// are fresh single-threaded processes, as Main's process is when it binds.
#include "internal/agent/app/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace kelpo::app {
namespace {

bool blocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

class SignalBindingDeathTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(SignalBindingDeathTest, FirstSignalCancelsAndLaterOnesAreSwallowed) {
  const int sig = GetParam();
  EXPECT_EXIT(
      {
        SignalBinding binding;
        core::Context stop = binding.Bind(core::Context::Background());
        kill(getpid(), sig);
        stop.Wait();
        if (!binding.Received() || stop.Err()->Message() != "context canceled") std::_Exit(3);
        kill(getpid(), SIGINT);
        kill(getpid(), SIGTERM);
        binding.Release();
        kill(getpid(), sig);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalBindingDeathTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(SignalBindingTest, ReleaseWithoutSignalRestoresTheMask) {
  ASSERT_FALSE(blocked(SIGTERM));
  ASSERT_FALSE(blocked(SIGINT));
  {
    SignalBinding binding;
    EXPECT_TRUE(blocked(SIGTERM));
    EXPECT_TRUE(blocked(SIGINT));
    core::Context stop = binding.Bind(core::Context::Background());
    binding.Release();
    EXPECT_FALSE(binding.Received());
    EXPECT_FALSE(stop.Done());
    EXPECT_FALSE(blocked(SIGTERM));
    EXPECT_FALSE(blocked(SIGINT));
  }
  {
    SignalBinding unbound;
    EXPECT_TRUE(blocked(SIGTERM));
  }
  EXPECT_FALSE(blocked(SIGTERM));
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

}  // namespace
}  // namespace kelpo::app

#include "internal/agent/sdnotify/sdnotify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/notify_socket.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::sdnotify {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;
using testing::ScopedEnv;

// A guard against a hung test, not a speed requirement.
constexpr auto kPatience = 20s;
// How long to listen for a datagram that must not come.
constexpr auto kQuiet = 200ms;

// The real notifier, aimed by $NOTIFY_SOCKET at a socket of the test's own.
class ServiceStatusTest : public ::testing::Test {
 protected:
  ServiceStatusTest()
      : socket_(tmp_.Join("notify")),
        env_("NOTIFY_SOCKET", socket_.Path()),
        status_(Systemd(), logger()) {}

  std::shared_ptr<core::Logger> logger() {
    return std::make_shared<core::Logger>(
        core::Level::kDebug, [this](std::string_view line) { log_.emplace_back(line); });
  }

  std::string Next() {
    auto m = socket_.Receive(kPatience);
    if (!m) return "(nothing)";
    EXPECT_EQ(m->pid, ::getpid());
    return m->text;
  }

  testing::TempDir tmp_;
  NotifySocket socket_;
  ScopedEnv env_;
  std::vector<std::string> log_;
  ServiceStatus status_;
};

TEST_F(ServiceStatusTest, EachChangeSendsTheWholeStatus) {
  // Before the first connection attempt, tasks alone send nothing.
  status_.TaskStarted();
  status_.TaskEnded();
  status_.Ready();
  EXPECT_EQ(Next(), "READY=1");

  const std::vector<std::pair<std::function<void()>, std::string>> steps = {
      {[&] { status_.Connecting("cp.example:9443"); },
       "STATUS=connecting to cp.example:9443; 0 tasks running"},
      {[&] { status_.Connected("cp.example:9443"); },
       "STATUS=connected to cp.example:9443; 0 tasks running"},
      {[&] { status_.TaskStarted(); }, "STATUS=connected to cp.example:9443; 1 task running"},
      {[&] { status_.TaskStarted(); }, "STATUS=connected to cp.example:9443; 2 tasks running"},
      {[&] { status_.Reconnecting("cp.example:9443", 16s); },
       "STATUS=reconnecting to cp.example:9443 in 16s; 2 tasks running"},
      {[&] { status_.TaskEnded(); },
       "STATUS=reconnecting to cp.example:9443 in 16s; 1 task running"},
      {[&] { status_.Stopping(); }, "STOPPING=1\nSTATUS=stopping"},
  };
  for (const auto& [step, want] : steps) {
    step();
    EXPECT_EQ(Next(), want);
  }
  // After the stop, tasks winding down change nothing the manager shows.
  status_.TaskEnded();
  status_.Connecting("cp.example:9443");
  EXPECT_FALSE(socket_.Receive(kQuiet));
  EXPECT_TRUE(log_.empty()) << log_.front();
}

TEST_F(ServiceStatusTest, AnAddressCannotAddAnAssignment) {
  status_.Connected("cp:1\nREADY=1\rMAINPID=1");
  EXPECT_EQ(Next(), "STATUS=connected to cp:1 READY=1 MAINPID=1; 0 tasks running");
  EXPECT_FALSE(socket_.Receive(kQuiet));
}

TEST_F(ServiceStatusTest, TheLastStatusSentIsTheLatest) {
  status_.Connected("cp:1");
  EXPECT_EQ(Next(), "STATUS=connected to cp:1; 0 tasks running");
  // Many workers start and end tasks at once; whatever order their notices take, the
  // manager is left with the count that holds once they are done. Received while they
  // run: the socket's queue is short, and a full queue holds the senders up.
  constexpr int kThreads = 8, kTasks = 200;
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back([this] {
      for (int j = 0; j < kTasks; ++j) {
        status_.TaskStarted();
        status_.TaskEnded();
      }
    });
  }
  std::string last;
  int received = 0;
  while (auto m = socket_.Receive(received == 0 ? kPatience : 500ms)) {
    last = m->text;
    ++received;
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(last, "STATUS=connected to cp:1; 0 tasks running");
  EXPECT_LE(received, 2 * kThreads * kTasks);
}

TEST(SystemdNotifier, WithoutTheVariableNothingIsSent) {
  testing::TempDir tmp;
  NotifySocket socket(tmp.Join("notify"));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(Systemd()->Notify("READY=1"));
  EXPECT_FALSE(socket.Receive(kQuiet));
}

TEST(SystemdNotifier, ASocketThatIsGoneIsAnErrorThatServiceStatusOnlyLogs) {
  testing::TempDir tmp;
  ScopedEnv env("NOTIFY_SOCKET", tmp.Join("gone"));
  auto st = Systemd()->Notify("READY=1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sdnotify: no such file or directory");

  std::vector<std::string> lines;
  ServiceStatus status(
      Systemd(), std::make_shared<core::Logger>(core::Level::kDebug, [&](std::string_view line) {
        lines.emplace_back(line);
      }));
  status.Ready();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=DEBUG msg=\"service manager notification failed\" "
                          "err=\"sdnotify: no such file or directory\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace kelpo::sdnotify

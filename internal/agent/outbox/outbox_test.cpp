#include "internal/agent/outbox/outbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/traced_run.h"

namespace kelpo::outbox {
namespace {

using kelpo::testing::TempDir;

// Logs records the WARN lines an outbox writes.
class Logs {
 public:
  std::shared_ptr<core::Logger> Logger() {
    return std::make_shared<core::Logger>(core::Level::kWarn, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The lines holding every one of `parts`.
  std::vector<std::string> With(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

Result result(int n) {
  return Result{.TaskID = fmt::format("t-{}", n),
                .Success = n % 2 == 0,
                .Error = n % 2 == 0 ? "" : "exit status 1",
                .ResultJSON = n % 2 == 0 ? fmt::format(R"({{"n":{}}})", n) : ""};
}

int mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every result the outbox holds, oldest first, claimed and read back.
std::vector<Result> drain(Outbox& box) {
  std::vector<Result> out;
  for (EntryID id : box.ClaimPending()) {
    auto r = box.Load(id);
    EXPECT_TRUE(r) << r.error().Message();
    if (r) out.push_back(*r);
    box.Remove(id);
  }
  return out;
}

TEST(OutboxTest, ResultsSurviveAReopenAndGoOutOldestFirst) {
  TempDir tmp;
  const std::string dir = tmp.Join("data/outbox");
  Logs logs;
  {
    auto box = Outbox::Open(dir, logs.Logger());
    ASSERT_TRUE(box) << box.error().Message();
    for (int n = 1; n <= 12; ++n) ASSERT_TRUE((*box)->Put(result(n)));
    EXPECT_EQ((*box)->Results(), 12u);
  }
  EXPECT_EQ(mode(dir), 0700);
  for (const auto& name : names(dir)) EXPECT_EQ(mode(dir + "/" + name), 0600) << name;

  auto box = Outbox::Open(dir, logs.Logger());
  ASSERT_TRUE(box);
  std::vector<Result> want;
  for (int n = 1; n <= 12; ++n) want.push_back(result(n));
  EXPECT_EQ(drain(**box), want);
  EXPECT_TRUE(names(dir).empty());
  EXPECT_TRUE(logs.With({"WARN"}).empty());
}

TEST(OutboxTest, OpenTightensTheDirectoryAndClearsWhatACrashLeft) {
  TempDir tmp;
  const std::string dir = tmp.MakeDirs("outbox");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  tmp.Write("outbox/.00000000000000000007.json.tmp-Ab12Cd", R"({"seq":1,"task_id":"t-)");
  tmp.Write("outbox/00000000000000000003.json", "{\"seq\":3,\"task_id\":");
  tmp.Write("outbox/00000000000000000004.json",
            R"({"seq":4,"task_id":"t-4","success":true,"error":"","result_json":"{}"})");
  tmp.Write("outbox/notes.txt", "kept: not an entry");
  Logs logs;
  auto box = Outbox::Open(dir, logs.Logger());
  ASSERT_TRUE(box);
  EXPECT_EQ(mode(dir), 0700);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"00000000000000000004.json", "notes.txt"}));
  EXPECT_EQ(
      logs.With({"WARN", "outbox: unreadable entry removed", "entry=00000000000000000003.json"})
          .size(),
      1u);
  // A new entry never takes the name of an old one.
  auto id = (*box)->Put(result(5));
  ASSERT_TRUE(id);
  EXPECT_GT(*id, 4u);
  EXPECT_EQ(drain(**box),
            (std::vector<Result>{
                {.TaskID = "t-4", .Success = true, .Error = "", .ResultJSON = "{}"}, result(5)}));
}

TEST(OutboxTest, ATaskStillRunningAtTheEndBecomesAnInterruptedFailure) {
  TempDir tmp;
  const std::string dir = tmp.Join("outbox");
  Logs logs;
  {
    auto box = Outbox::Open(dir, logs.Logger());
    ASSERT_TRUE(box);
    auto done = (*box)->Begin("t-1", "apt-list");
    auto cut = (*box)->Begin("t-2", "storage-discover");
    ASSERT_TRUE(done && cut);
    EXPECT_EQ((*box)->Running(), 2u);
    // Finished: the running record is replaced, not joined, by the result.
    ASSERT_TRUE((*box)->Finish(*done, result(1)));
    EXPECT_EQ((*box)->Running(), 1u);
    EXPECT_EQ(names(dir).size(), 2u);
    // A running task is no pending result.
    EXPECT_EQ((*box)->ClaimPending(), std::vector<EntryID>{*done});
  }
  auto box = Outbox::Open(dir, logs.Logger());
  ASSERT_TRUE(box);
  EXPECT_EQ((*box)->RecoverInterrupted(), 1u);
  EXPECT_EQ((*box)->Running(), 0u);
  EXPECT_EQ(
      logs.With({"WARN", "task interrupted: the agent stopped before it finished", "task_id=t-2"})
          .size(),
      1u);
  EXPECT_EQ(drain(**box), (std::vector<Result>{result(1), Failure("t-2", kInterruptedError)}));
}

TEST(OutboxTest, ClaimedResultsAreLeftAloneUntilReleased) {
  TempDir tmp;
  auto box = Outbox::Open(tmp.Join("outbox"), nullptr);
  ASSERT_TRUE(box);
  auto a = (*box)->Put(result(1));
  auto b = (*box)->Put(result(2));
  ASSERT_TRUE(a && b);
  // b rides in memory (in the send queue), so the next sender must not send it too.
  (*box)->Claim(*b);
  EXPECT_EQ((*box)->ClaimPending(), std::vector<EntryID>{*a});
  EXPECT_TRUE((*box)->ClaimPending().empty());
  (*box)->Release(*a);
  (*box)->Release(*b);
  EXPECT_EQ((*box)->ClaimPending(), (std::vector<EntryID>{*a, *b}));
  (*box)->Remove(*a);
  (*box)->Remove(*a);
  EXPECT_EQ((*box)->Results(), 1u);
}

TEST(OutboxTest, PastItsBoundsTheOldestResultsAreDroppedWithAWarning) {
  struct Case {
    const char* name;
    Limits limits;
    int puts;
    std::vector<std::string> dropped;
  };
  // An entry of result(n) is 77 or 82 bytes, the running record 62.
  const Case cases[] = {
      {"count", {.MaxResults = 3, .MaxBytes = 1 << 20}, 5, {"t-1", "t-2"}},
      {"bytes", {.MaxResults = 100, .MaxBytes = 320}, 5, {"t-1", "t-2"}},
      {"within", {.MaxResults = 5, .MaxBytes = 1 << 20}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Logs logs;
    auto box = Outbox::Open(tmp.Join("outbox"), logs.Logger(), c.limits);
    ASSERT_TRUE(box);
    // Running records are small and never dropped: a task reported as running is one
    // the server must hear of.
    ASSERT_TRUE((*box)->Begin("t-running", "reboot"));
    for (int n = 1; n <= c.puts; ++n) ASSERT_TRUE((*box)->Put(result(n)));
    std::vector<std::string> dropped;
    for (const auto& line : logs.With({"WARN", "outbox full; result dropped"})) {
      dropped.emplace_back(core::TrimSpace(line.substr(line.find("task_id=") + 8)));
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ((*box)->Running(), 1u);
    EXPECT_EQ((*box)->Results(), c.puts - c.dropped.size());
    EXPECT_EQ(names(tmp.Join("outbox")).size(), 1 + c.puts - c.dropped.size());
  }
}

// What a crash or a failed call leaves must read back as whole entries: the result
// or the running record it replaces, never a part, and a failure is never silent.
class OutboxUnderStraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  }

  // The system calls the writer is failed or killed at; a new entry is linked into
  // place, a finished task's record renamed over.
  static constexpr char kCalls[] = "write,fsync,rename,renameat,renameat2,link,linkat";

  // Runs `write` clean, then failed and killed at each traced call, checking after each
  // run with `check(exit, log)` on a fresh outbox of the same directory.
  void sweep(const std::string& dir, const std::function<void()>& reset,
             const std::function<bool(Outbox&)>& write,
             const std::function<void(int exit, Outbox&, const Logs&)>& check) {
    const std::string trace = tmp_.Join("trace");
    const std::string log_file = tmp_.Join("child.log");
    const std::string scratch = tmp_.Join("scratch");
    auto run = [&](bool warm_up) {
      // The child's WARN lines go to a file that the parent reads back, each in one
      // write that follows the call it reports.
      const int fd = ::open(warm_up ? "/dev/null" : log_file.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      auto box = Outbox::Open(warm_up ? scratch : dir, core::Logger::ForFd(core::Level::kWarn, fd));
      return box && write(**box);
    };
    reset();
    ASSERT_EQ(kelpo::testing::RunTraced(run, kCalls, "", trace), 0);
    const auto counts = kelpo::testing::TracedCalls(trace);
    ASSERT_FALSE(counts.empty()) << "strace could not trace the child here";
    for (const auto& [name, count] : counts) {
      for (int n = 1; n <= count; ++n) {
        for (const char* fault : {"error=EIO", "error=ENOSPC", "error=EIO:signal=SIGKILL"}) {
          SCOPED_TRACE(fmt::format("{} number {} {}", name, n, fault));
          reset();
          std::filesystem::remove(log_file);
          const int exit = kelpo::testing::RunTraced(
              run, kCalls, fmt::format("{}:{}:when={}", name, fault, n), trace);
          Logs child;
          auto logger = child.Logger();
          for (const auto& line : core::SplitLines(core::ReadFile(log_file).value_or(""))) {
            logger->Warn(line);
          }
          Logs reopen;
          auto box = Outbox::Open(dir, reopen.Logger());
          ASSERT_TRUE(box);
          EXPECT_TRUE(reopen.With({"unreadable"}).empty()) << "a partial entry was left";
          for (const auto& file : names(dir)) {
            EXPECT_FALSE(file.starts_with(".")) << "a temporary was left: " << file;
          }
          check(exit, **box, child);
        }
      }
    }
  }

  TempDir tmp_;
};

TEST_F(OutboxUnderStraceTest, APutIsWholeOrReported) {
  const std::string dir = tmp_.Join("outbox");
  auto reset = [&] { std::filesystem::remove_all(dir); };
  auto write = [](Outbox& box) { return box.Put(result(2)).has_value(); };
  sweep(dir, reset, write, [](int exit, Outbox& box, const Logs& child) {
    std::vector<Result> got = drain(box);
    EXPECT_LE(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got.front(), result(2));
    }
    // Reported saved: it is there. Not there: the child said so, unless it was killed
    // before it could (a crash is its own report: the task is then a running one).
    if (exit == 0) {
      EXPECT_EQ(got.size(), 1u) << "a saved result is gone";
    }
    if (exit == 1 && got.empty()) {
      EXPECT_EQ(child.With({"outbox: result not saved", "task_id=t-2"}).size(), 1u);
    }
  });
}

TEST_F(OutboxUnderStraceTest, AFinishedTaskIsItsResultOrInterruptedNeverNeither) {
  const std::string dir = tmp_.Join("outbox");
  EntryID id = 0;
  auto reset = [&] {
    std::filesystem::remove_all(dir);
    auto box = Outbox::Open(dir, nullptr);
    ASSERT_TRUE(box);
    auto begun = (*box)->Begin("t-2", "apt-list");
    ASSERT_TRUE(begun);
    id = *begun;
  };
  auto write = [&](Outbox& box) { return box.Finish(id, result(2)).has_value(); };
  sweep(dir, reset, write, [](int exit, Outbox& box, const Logs& child) {
    box.RecoverInterrupted();
    std::vector<Result> got = drain(box);
    ASSERT_EQ(got.size(), 1u) << "the task was lost";
    const Result interrupted = Failure("t-2", kInterruptedError);
    EXPECT_TRUE(got.front() == result(2) || got.front() == interrupted) << got.front().Error;
    if (exit == 0) {
      EXPECT_EQ(got.front(), result(2));
    }
    if (exit == 1 && got.front() != result(2)) {
      EXPECT_EQ(child.With({"outbox: result not saved", "task_id=t-2"}).size(), 1u);
    }
  });
}

}  // namespace
}  // namespace kelpo::outbox

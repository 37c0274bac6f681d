// Tests of the state runner with stub producers and sources: debounced collections
// on a fake clock, safety ticks that report only changes, server requests, and the
// end of every worker when the context ends.
#include "internal/agent/state/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/testing/fake_clock.h"
#include "internal/testing/stub_state.h"
#include "pkg/nodestate/apt.h"
#include "pkg/nodestate/storage.h"

namespace kelpo::state {
namespace {

using namespace std::chrono_literals;
using kelpo::testing::FakeClock;
using kelpo::testing::ReportLog;
using kelpo::testing::StubProducer;
using kelpo::testing::StubSource;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

using StatePtr = std::shared_ptr<const nodestate::State>;

// Bound for anything a worker thread does after the test moved the clock; only a
// broken runner comes near it.
constexpr auto kWait = 10s;

// Documents made here differ only in this count, so two different counts stand for a changed
// document; the tests use them for other domains too, as the producer carries the domain name.
StatePtr aptWith(int autoremovable) {
  auto s = std::make_shared<nodestate::AptState>();
  s->AutoremovableCount = autoremovable;
  return s;
}

// The sink drops each message, so errors logged during a test leave its output alone.
std::shared_ptr<core::Logger> quietLogger() {
  return std::make_shared<core::Logger>(core::Level::kError, [](std::string_view) {});
}

// A producer whose document the test replaces between collections.
struct Changing {
  // Guards doc, which the test thread replaces while a collection may be reading it on a worker
  // thread.
  std::mutex mu;
  StatePtr doc = aptWith(0);
  void Set(StatePtr d) {
    std::lock_guard lock(mu);
    doc = std::move(d);
  }
  // The producer's callback keeps a pointer to this object, so the object must outlive the last
  // collection. The tests declare it before Running, whose destructor joins the threads first.
  std::shared_ptr<StubProducer> Producer(std::string domain) {
    return std::make_shared<StubProducer>(
        std::move(domain), [this](const core::Context&, bool) -> core::Result<StatePtr> {
          std::lock_guard lock(mu);
          return doc;
        });
  }
};

// Runs the runner on a thread of its own; the destructor cancels and joins it.
struct Running {
  // A reference only: the runner must be declared before this object, so that it is destroyed
  // after the join.
  Runner& runner;
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  std::thread thread;
  // The thread starts in the body, once all members are initialised, because it uses ctx and
  // runner through this. The lambda holds its own copy of report, since Run's workers refer to it
  // until Run returns.
  Running(Runner& r, const ReportFunc& report) : runner(r) {
    thread = std::thread([this, report] { runner.Run(ctx, report); });
  }
  void Stop() {
    ctx.Cancel();
    // The joinable check lets a test call Stop itself and the destructor call it again.
    if (thread.joinable()) thread.join();
  }
  ~Running() { Stop(); }
};

// Sets the runner up with one domain, its source and the fake clock.
void wire(Runner& r, std::shared_ptr<const Producer> producer, std::shared_ptr<StubSource> source,
          std::shared_ptr<FakeClock> clock) {
  r.Manager = Manager::NewManager(quietLogger(), {std::move(producer)});
  r.Sources = {std::move(source)};
  r.Clock = std::move(clock);
}

// Waits until the fake clock holds n timers and tickers: the workers have armed them.
bool waitPending(const FakeClock& clock, size_t n) {
  // The deadline is in real time, as the fake clock stands still unless the test advances it.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (clock.Pending() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RunnerTest, ABurstOfSignalsGivesOneCollectionAfterTheQuietPeriod) {
  auto clock = std::make_shared<FakeClock>();
  auto source = std::make_shared<StubSource>("storage");
  Changing storage;
  auto producer = storage.Producer("storage");
  Runner r;
  wire(r, producer, source, clock);
  ReportLog reports;
  Running running(r, reports.Func());

  ASSERT_TRUE(source->WaitRunning(kWait));
  ASSERT_TRUE(waitPending(*clock, 1)) << "the domain's ticker was never armed";
  EXPECT_EQ(producer->Collections(), 1) << "priming collects once";

  storage.Set(aptWith(5));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(source->Fire());
    clock->Advance(100ms);
  }
  clock->Advance(399ms);
  EXPECT_EQ(producer->Collections(), 1) << "collected before the quiet period ended";
  clock->Advance(1ms);
  ASSERT_TRUE(producer->WaitForCollections(2, kWait));
  // Nothing else is due before the safety tick.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(producer->Collections(), 2);

  running.Stop();
  EXPECT_THAT(reports.Got(), ElementsAre("storage " + aptWith(5)->Digest()));
}

// Of the four collections, priming and the ticks at 60, 120 and 180 s, only the one at 120 s finds
// a new document, so the log holds one entry.
TEST(RunnerTest, SafetyTicksReportOnlyChangedDocuments) {
  auto clock = std::make_shared<FakeClock>();
  Changing apt;
  auto producer = apt.Producer("apt");
  Runner r;
  r.Manager = Manager::NewManager(quietLogger(), {producer});
  r.Clock = clock;
  ReportLog reports;
  Running running(r, reports.Func());
  ASSERT_TRUE(waitPending(*clock, 1));

  clock->Advance(60s);
  // Waiting here makes sure the first tick was served before the document changes and the clock
  // moves on.
  ASSERT_TRUE(producer->WaitForCollections(2, kWait));
  apt.Set(aptWith(1));
  clock->Advance(60s);
  ASSERT_TRUE(producer->WaitForCollections(3, kWait));
  clock->Advance(59s);
  // A collection that must not happen cannot be waited for, so the worker gets some real time in
  // which a wrong one would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(producer->Collections(), 3) << "a tick came early";
  clock->Advance(1s);
  ASSERT_TRUE(producer->WaitForCollections(4, kWait));

  running.Stop();
  EXPECT_THAT(reports.Got(), ElementsAre("apt " + aptWith(1)->Digest()));
}

TEST(RunnerTest, AChangeSignalledWhileAnOlderCollectionRunsIsCollectedAgainAfterIt) {
  auto clock = std::make_shared<FakeClock>();
  auto source = std::make_shared<StubSource>("storage");
  // After priming, the next collection reads the domain and then waits for the test;
  // the change comes while it waits.
  std::mutex mu;
  StatePtr doc = aptWith(0);
  std::atomic<bool> hold{false}, release{false}, read_while_held{false};
  auto producer = std::make_shared<StubProducer>(
      "storage", [&](const core::Context& ctx, bool) -> core::Result<StatePtr> {
        StatePtr read;
        {
          std::lock_guard lock(mu);
          read = doc;
        }
        if (hold.load()) read_while_held = true;
        while (hold.load() && !release.load()) {
          if (!ctx.WaitFor(1ms)) return core::Fail(*ctx.Err());
        }
        return read;
      });
  Runner r;
  wire(r, producer, source, clock);
  ReportLog reports;
  Running running(r, reports.Func());
  ASSERT_TRUE(source->WaitRunning(kWait));
  ASSERT_TRUE(waitPending(*clock, 1));

  hold = true;
  ReportLog requested;
  std::thread request(
      [&] { r.RequestReport(core::Context::Background(), {"storage"}, requested.Func()); });
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The request's collection has read the old document (an ask alone can come before
  // the read on a slow machine).
  while (!read_while_held.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(read_while_held.load());
  {
    std::lock_guard lock(mu);
    doc = aptWith(7);
  }
  ASSERT_TRUE(source->Fire());
  clock->Advance(500ms);
  // The debounced collection joins the request's, which read the old document.
  while (r.Manager->Asks("storage") < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(r.Manager->Asks("storage"), 2);
  release = true;
  request.join();
  ASSERT_TRUE(producer->WaitForCollections(3, kWait)) << "the change was not collected again";
  while (reports.Got().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }

  running.Stop();
  EXPECT_EQ(producer->Collections(), 3);
  EXPECT_THAT(requested.Got(), ElementsAre("storage " + aptWith(0)->Digest()));
  EXPECT_THAT(reports.Got(), ElementsAre("storage " + aptWith(7)->Digest()));
}

// While a collection runs, a debounced change and three safety ticks fall due: after
// it, the change and one tick are collected, one after the other, and the other ticks
// are dropped.
TEST(RunnerTest, FiringsDuringACollectionAreServedOnceEachAfterIt) {
  auto clock = std::make_shared<FakeClock>();
  auto source = std::make_shared<StubSource>("storage");
  std::atomic<bool> hold{false};
  std::atomic<int> running{0}, most{0};
  auto producer = std::make_shared<StubProducer>(
      "storage", [&](const core::Context& ctx, bool) -> core::Result<StatePtr> {
        const int now = ++running;
        most = std::max(most.load(), now);
        while (hold.load()) {
          if (!ctx.WaitFor(1ms)) break;
        }
        --running;
        return aptWith(0);
      });
  Runner r;
  wire(r, producer, source, clock);
  Running run(r, nullptr);
  ASSERT_TRUE(source->WaitRunning(kWait));
  ASSERT_TRUE(waitPending(*clock, 1));

  hold = true;
  clock->Advance(60s);  // a tick: the collection that holds
  ASSERT_TRUE(source->Fire());
  clock->Advance(500ms);  // the debounced change, while it holds
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (running.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(running.load(), 1);
  clock->Advance(60s);
  clock->Advance(60s);
  clock->Advance(60s);
  hold = false;
  ASSERT_TRUE(producer->WaitForCollections(4, kWait));  // priming, the tick, the change, a tick
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(producer->Collections(), 4);
  EXPECT_EQ(most.load(), 1) << "two collections of one domain at once";
}

TEST(RunnerTest, EachDomainHasItsOwnWorkerAndSignalsReachOnlyTheirDomain) {
  auto clock = std::make_shared<FakeClock>();
  auto source = std::make_shared<StubSource>("facts");
  auto orphan = std::make_shared<StubSource>("overlay");  // no producer for it
  auto facts = StubProducer::Giving("facts", aptWith(1));
  auto apt = StubProducer::Giving("apt", aptWith(2));
  Runner r;
  r.Manager = Manager::NewManager(quietLogger(), {facts, apt});
  r.Sources = {source, orphan};
  r.Clock = clock;
  Running running(r, nullptr);
  ASSERT_TRUE(source->WaitRunning(kWait));
  ASSERT_TRUE(orphan->WaitRunning(kWait));
  // One ticker for each of the two domains; no debouncer has a timer before its first signal.
  ASSERT_TRUE(waitPending(*clock, 2));

  // Runs into trigger's early return, because no debouncer exists for this domain.
  ASSERT_TRUE(orphan->Fire());
  ASSERT_TRUE(source->Fire());
  // Long enough for the debounce but far from the 60 s tick, so a second collection of apt could
  // only come from a misdirected signal.
  clock->Advance(500ms);
  ASSERT_TRUE(facts->WaitForCollections(2, kWait));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(apt->Collections(), 1);
}

TEST(RunnerTest, CancellationEndsEveryWorkerAndRun) {
  auto clock = std::make_shared<FakeClock>();
  auto source = std::make_shared<StubSource>("storage");
  Runner r;
  r.Manager = Manager::NewManager(quietLogger(), {StubProducer::Giving("storage", aptWith(0)),
                                                  StubProducer::Giving("apt", aptWith(0))});
  r.Sources = {source};
  r.Clock = clock;
  Running running(r, nullptr);
  ASSERT_TRUE(source->WaitRunning(kWait));
  ASSERT_TRUE(waitPending(*clock, 2));
  // The clock is not advanced after this, so the timer cannot run out and must be stopped by the
  // domain's worker as it ends.
  ASSERT_TRUE(source->Fire());  // a debouncer timer pending at the end

  running.Stop();  // joins: Run has returned
  EXPECT_EQ(clock->Pending(), 0u) << "a ticker or debouncer timer outlived its worker";
  EXPECT_FALSE(source->Fire()) << "the source still runs";
}

// With Clock left empty the runner falls back to the system clock. Four collections are the
// priming one and three ticks 50 ms apart.
TEST(RunnerTest, RealClockWithShortPeriods) {
  auto source = std::make_shared<StubSource>("storage");
  auto producer = StubProducer::Giving("storage", aptWith(0));
  Runner r;
  r.Manager = Manager::NewManager(quietLogger(), {producer});
  r.Sources = {source};
  r.Debounce = 20ms;
  r.SafetyTick = 50ms;
  Running running(r, nullptr);
  ASSERT_TRUE(source->WaitRunning(kWait));
  ASSERT_TRUE(producer->WaitForCollections(4, kWait)) << "ticks did not collect";
  const int before = producer->Collections();
  ASSERT_TRUE(source->Fire());
  ASSERT_TRUE(producer->WaitForCollections(before + 1, kWait));
}

// On a loop of the caller's (start-up's), Run sets the schedule up and returns; the
// loop's timers then drive the ticks and debounced changes, until the context ends.
TEST(RunnerTest, OnALoopOfTheCallersRunReturnsAndTheLoopServesTheScheduleUntilTheEnd) {
  auto loop = core::EventLoop::New();
  ASSERT_TRUE(loop) << loop.error().Message();
  core::Context serving = core::Context::WithCancel(core::Context::Background());
  std::thread loop_thread([&] { (*loop)->Run(serving); });
  auto producer = StubProducer::Giving("storage", aptWith(0));
  Runner r;
  r.Manager = Manager::NewManager(quietLogger(), {producer});
  r.Loop = *loop;
  r.Debounce = 10ms;
  r.SafetyTick = 30ms;
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  r.Run(ctx, nullptr);  // returns: nothing needs a thread of its own
  EXPECT_GE(producer->Collections(), 1) << "priming collects once";
  ASSERT_TRUE(producer->WaitForCollections(3, kWait)) << "the loop's ticks did not collect";
  const int ticked = producer->Collections();
  r.trigger("storage");
  ASSERT_TRUE(producer->WaitForCollections(ticked + 1, kWait));

  ctx.Cancel();
  std::this_thread::sleep_for(50ms);  // a collection started just before the end
  const int at_end = producer->Collections();
  std::this_thread::sleep_for(150ms);  // five safety ticks
  EXPECT_EQ(producer->Collections(), at_end) << "collected after the end";
  serving.Cancel();
  loop_thread.join();
}

// Both zero, the value of unset fields, and negative periods select the defaults. No manager is
// needed, as the two methods read only their own field.
TEST(RunnerTest, PeriodsDefaultWhenNotPositive) {
  Runner r;
  EXPECT_EQ(r.debounce(), 500ms);
  EXPECT_EQ(r.safetyTick(), 60s);
  r.Debounce = -1ms;
  r.SafetyTick = -1s;
  EXPECT_EQ(r.debounce(), 500ms);
  EXPECT_EQ(r.safetyTick(), 60s);
  r.Debounce = 20ms;
  r.SafetyTick = 2s;
  EXPECT_EQ(r.debounce(), 20ms);
  EXPECT_EQ(r.safetyTick(), 2s);
}

// Run is never called: requests work on the calling thread without any worker. The digests are
// empty until the first collection, and the name without a producer adds neither a report nor a
// digest.
TEST(RunnerTest, RequestsAndDigestsGoToTheManager) {
  Runner r;
  r.Manager = Manager::NewManager(quietLogger(), {StubProducer::Giving("apt", aptWith(4))});
  r.trigger("apt");  // before Run: no debouncer yet, ignored
  EXPECT_THAT(r.Digests(), IsEmpty());
  ReportLog reports;
  r.RequestReport(core::Context::Background(), {"apt", "facts"}, reports.Func());
  EXPECT_THAT(reports.Got(), ElementsAre("apt " + aptWith(4)->Digest()));
  EXPECT_THAT(r.Digests(), ElementsAre(Pair("apt", aptWith(4)->Digest())));
}

}  // namespace
}  // namespace kelpo::state

// Tests of the state manager with stub producers: when a collection reports, what a
// failure leaves behind, the domain order, and decode over a stub probe task.
#include "internal/agent/state/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/testing/log_record.h"
#include "internal/testing/stub_state.h"
#include "internal/testing/stub_task.h"
#include "pkg/nodestate/apt.h"
#include "pkg/nodestate/storage.h"

namespace kelpo::state {
namespace {

using kelpo::testing::ParseLogLine;
using kelpo::testing::ReportLog;
using kelpo::testing::StubProducer;
using kelpo::testing::StubTask;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Bound for anything another thread does; only a broken manager comes near it.
constexpr auto kWait = 10s;

using StatePtr = std::shared_ptr<const nodestate::State>;
using CollectResult = core::Result<StatePtr>;

StatePtr aptWith(int autoremovable) {
  auto s = std::make_shared<nodestate::AptState>();
  s->AutoremovableCount = autoremovable;
  return s;
}

// Logs keeps what the manager logged.
struct Logs {
  // Guards lines, as the manager may log from several threads. The tests read lines without it,
  // after the calls that log have returned.
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<core::Logger> Logger() {
    // The sink captures this, so a Logs must outlive the manager that logs to it; the tests
    // declare it first, and locals are destroyed in reverse order.
    return std::make_shared<core::Logger>(core::Level::kDebug, [this](std::string_view line) {
      std::lock_guard lock(mu);
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines.emplace_back(line);
    });
  }
};

// A producer whose answers the test changes between collections.
struct Scripted {
  std::mutex mu;
  // Starts as a failure, because a success holding a null document would trip the check in
  // Manager::fly.
  CollectResult next = core::Fail(core::Error("not set"));
  void Set(CollectResult r) {
    std::lock_guard lock(mu);
    next = std::move(r);
  }
  std::shared_ptr<StubProducer> Producer(std::string domain) {
    // The stub reads next at each collection, so a later Set changes the answer of a producer
    // already registered. It captures this, so the Scripted must outlive the manager.
    return std::make_shared<StubProducer>(std::move(domain), [this](const core::Context&, bool) {
      std::lock_guard lock(mu);
      return next;
    });
  }
};

TEST(ManagerTest, UnchangedDocumentsReportOnlyWhenForced) {
  Scripted apt;
  apt.Set(aptWith(1));
  auto m = Manager::NewManager(nullptr, {apt.Producer("apt")});
  ReportLog reports;
  const auto ctx = core::Context::Background();

  // Prime passes no report function, so it only records the digest that the next two calls compare
  // against.
  m->Prime(ctx);
  EXPECT_THAT(m->Digests(), ElementsAre(Pair("apt", aptWith(1)->Digest())));

  m->Collect(ctx, "apt", false, reports.Func());
  EXPECT_THAT(reports.Got(), IsEmpty()) << "an unchanged document was reported";
  // The digest is still the same, so this report comes from force alone.
  m->Collect(ctx, "apt", true, reports.Func());
  EXPECT_THAT(reports.Got(), ElementsAre("apt " + aptWith(1)->Digest()));

  apt.Set(aptWith(2));
  m->Collect(ctx, "apt", false, reports.Func());
  EXPECT_THAT(reports.Got(),
              ElementsAre("apt " + aptWith(1)->Digest(), "apt " + aptWith(2)->Digest()));
}

// Even a forced ask gets nothing from a failed run: fly leaves the outcome's document null, which
// the callback in Collect tests before force, and the digest recorded by Prime stays.
TEST(ManagerTest, FailureKeepsTheOldDigestAndIsLogged) {
  Scripted apt;
  apt.Set(aptWith(1));
  Logs logs;
  auto m = Manager::NewManager(logs.Logger(), {apt.Producer("apt")});
  ReportLog reports;
  const auto ctx = core::Context::Background();
  m->Prime(ctx);

  apt.Set(core::Fail(core::Error("apt-list: exit status 100")));
  m->Collect(ctx, "apt", true, reports.Func());
  EXPECT_THAT(reports.Got(), IsEmpty()) << "a failed collection reported";
  EXPECT_THAT(m->Digests(), ElementsAre(Pair("apt", aptWith(1)->Digest())));

  ASSERT_EQ(logs.lines.size(), 1u);
  auto rec = ParseLogLine(logs.lines[0]);
  ASSERT_TRUE(rec.has_value()) << logs.lines[0];
  EXPECT_EQ(rec->Level(), "WARN");
  EXPECT_EQ(rec->Msg(), "state: collect failed");
  EXPECT_EQ(rec->Get("domain"), "apt");
  EXPECT_EQ(rec->Get("err"), "apt-list: exit status 100");
}

// A failed Prime leaves no table entry, so the next success inserts one and counts as changed,
// even for an empty document and without force.
TEST(ManagerTest, FirstSuccessAfterAFailedPrimeReports) {
  Scripted storage;
  storage.Set(core::Fail(core::Error("lsblk: exit status 1")));
  auto m = Manager::NewManager(
      std::make_shared<core::Logger>(core::Level::kError, [](std::string_view) {}),
      {storage.Producer("storage")});
  ReportLog reports;
  const auto ctx = core::Context::Background();
  m->Prime(ctx);
  EXPECT_THAT(m->Digests(), IsEmpty());

  auto empty = std::make_shared<nodestate::StorageState>();
  storage.Set(StatePtr(empty));
  m->Collect(ctx, "storage", false, reports.Func());
  EXPECT_THAT(reports.Got(), ElementsAre("storage " + empty->Digest()));
  EXPECT_THAT(m->Digests(), ElementsAre(Pair("storage", empty->Digest())));
}

// Prime has recorded both digests already, so the two reports come from the force that
// RequestReport applies. The unknown name is dropped before any callback is counted, so it cannot
// keep the request waiting.
TEST(ManagerTest, RequestReportForcesEachKnownDomainAndSkipsTheRest) {
  auto storage = std::make_shared<nodestate::StorageState>();
  auto m = Manager::NewManager(
      nullptr, {StubProducer::Giving("apt", aptWith(3)), StubProducer::Giving("storage", storage)});
  const auto ctx = core::Context::Background();
  m->Prime(ctx);
  ReportLog reports;
  m->RequestReport(ctx, {"apt", "nope", "storage"}, reports.Func());
  // Side by side: each is reported as soon as it is built.
  EXPECT_THAT(reports.Got(),
              UnorderedElementsAre("apt " + aptWith(3)->Digest(), "storage " + storage->Digest()));

  ReportLog none;
  m->RequestReport(ctx, {}, none.Func());
  m->Collect(ctx, "nope", true, none.Func());
  EXPECT_THAT(none.Got(), IsEmpty());
}

// Domains walks kDomains, so the result ignores the registration order, and "other" has a producer
// yet is not listed. The second "apt" producer overwrites the first in the map, so the first is
// never run.
TEST(ManagerTest, DomainsFollowTheFixedOrderAndALaterProducerReplacesAnEarlier) {
  auto first = StubProducer::Giving("apt", aptWith(1));
  auto second = StubProducer::Giving("apt", aptWith(2));
  auto m = Manager::NewManager(nullptr, {StubProducer::Giving("facts", aptWith(0)), first,
                                         StubProducer::Giving("k3s", aptWith(0)),
                                         StubProducer::Giving("storage", aptWith(0)), second,
                                         StubProducer::Giving("other", aptWith(0))});
  EXPECT_THAT(m->Domains(), ElementsAre("storage", "k3s", "apt", "facts"));

  m->Prime(core::Context::Background());
  EXPECT_EQ(first->Collections(), 0);
  EXPECT_EQ(second->Collections(), 1);
  EXPECT_EQ(m->Digests().at("apt"), aptWith(2)->Digest());
  EXPECT_FALSE(m->Digests().contains("other")) << "priming walked a domain outside the order";
}

// seen needs no lock: Prime and Collect run the producer on the calling thread, and a request for
// a single domain runs its only flight there too. The expected values are Prime, the unforced
// Collect and the forced request, in that order.
TEST(ManagerTest, ForceReachesTheProducer) {
  std::vector<bool> seen;
  auto p = std::make_shared<StubProducer>("apt", [&](const core::Context&, bool force) {
    seen.push_back(force);
    return CollectResult(aptWith(0));
  });
  auto m = Manager::NewManager(nullptr, {p});
  const auto ctx = core::Context::Background();
  m->Prime(ctx);
  m->Collect(ctx, "apt", false, nullptr);
  m->RequestReport(ctx, {"apt"}, nullptr);
  EXPECT_THAT(seen, ElementsAre(false, false, true));
}

// Gate holds producers back until the test opens it, or until their context ends.
struct Gate {
  std::atomic<bool> open{false};
  // True when opened, false when ctx ended first.
  bool Wait(const core::Context& ctx) const {
    while (!open.load()) {
      // WaitFor serves as the pause between polls, so a cancelled context ends the wait without
      // the gate being opened.
      if (!ctx.WaitFor(1ms)) return false;
    }
    return true;
  }
};

// Waits until pred holds or kWait passes.
bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A producer that never finishes on its own: it keeps how its context ended.
struct Hung {
  std::mutex mu;
  // Empty until a collection has seen its context end, so the tests use it to tell whether the
  // producer is still held.
  std::optional<core::Error> ended;
  std::atomic<int> calls{0};
  std::shared_ptr<StubProducer> Producer(std::string domain) {
    return std::make_shared<StubProducer>(std::move(domain),
                                          [this](const core::Context& ctx, bool) -> CollectResult {
                                            ++calls;
                                            ctx.Wait();
                                            std::lock_guard lock(mu);
                                            ended = ctx.Err();
                                            // The prefix stands for a producer that wraps its
                                            // error: fly must recognise the deadline from its
                                            // context and still log this full text.
                                            return core::Fail(core::Wrap(*ctx.Err(), "lsblk"));
                                          });
  }
  std::optional<core::Error> Ended() {
    std::lock_guard lock(mu);
    return ended;
  }
};

// The background context never ends, so RequestReport returns only when both domains have
// answered: apt at once, storage at its 300 ms deadline. By then nothing writes to got or the logs
// any more, so they are read without a lock.
TEST(ManagerTest, AHungDomainTimesOutWithoutHoldingBackTheOthersOfTheRequest) {
  // The hung domain first (on a thread of its own) and last (on the caller's).
  for (const std::vector<std::string>& order :
       {std::vector<std::string>{"storage", "apt"}, std::vector<std::string>{"apt", "storage"}}) {
    SCOPED_TRACE(order.front());
    Hung storage;
    Logs logs;
    auto m = Manager::NewManager(
        logs.Logger(), {storage.Producer("storage"), StubProducer::Giving("apt", aptWith(1))},
        300ms);
    std::mutex mu;
    std::vector<std::string> got;
    bool apt_while_hung = false;
    m->RequestReport(core::Context::Background(), order,
                     [&](const std::string& domain, std::shared_ptr<const nodestate::State>) {
                       std::lock_guard lock(mu);
                       got.push_back(domain);
                       // apt reports while storage has no recorded end, so the flag is true only
                       // if apt did not wait out the 300 ms.
                       if (domain == "apt") apt_while_hung = !storage.Ended().has_value();
                     });

    EXPECT_THAT(got, ElementsAre("apt"));
    EXPECT_TRUE(apt_while_hung) << "apt waited for the hung storage collection";
    ASSERT_TRUE(storage.Ended().has_value());
    EXPECT_TRUE(storage.Ended()->Is(core::ErrorKind::kDeadlineExceeded))
        << storage.Ended()->Message();
    EXPECT_THAT(m->Digests(), ElementsAre(Pair("apt", aptWith(1)->Digest())));
    EXPECT_EQ(m->Asks("storage"), 0);

    ASSERT_EQ(logs.lines.size(), 1u);
    auto rec = ParseLogLine(logs.lines[0]);
    ASSERT_TRUE(rec.has_value()) << logs.lines[0];
    EXPECT_EQ(rec->Level(), "WARN");
    EXPECT_EQ(rec->Msg(), "state: collect timed out");
    EXPECT_EQ(rec->Get("domain"), "storage");
    EXPECT_EQ(rec->Get("timeout"), "300ms");
    EXPECT_EQ(rec->Get("err"), "lsblk: context deadline exceeded");
  }
}

// Three asks share one flight: an unforced Collect that creates it, then a forced request and an
// unforced Collect that join it. The gate keeps the producer inside its collection until all three
// are counted.
TEST(ManagerTest, AsksForADomainBeingCollectedJoinThatCollection) {
  Gate gate;
  std::mutex mu;
  std::vector<bool> forces;
  auto p = std::make_shared<StubProducer>("apt", [&](const core::Context& ctx, bool force) {
    {
      std::lock_guard lock(mu);
      forces.push_back(force);
    }
    if (!gate.Wait(ctx)) return CollectResult(core::Fail(*ctx.Err()));
    return CollectResult(aptWith(4));
  });
  auto m = Manager::NewManager(nullptr, {p});
  const auto ctx = core::Context::Background();
  ReportLog tick, request, change;
  // Each starts as the opposite of the expected value, so a call that fails to set it is noticed.
  bool tick_joined = true, change_joined = false;

  std::thread first([&] { tick_joined = m->Collect(ctx, "apt", false, tick.Func()); });
  // Waiting for the count fixes the order of arrival: the next thread starts when this ask is in
  // the flight.
  ASSERT_TRUE(eventually([&] { return m->Asks("apt") == 1; }));
  std::thread second([&] { m->RequestReport(ctx, {"apt"}, request.Func()); });
  ASSERT_TRUE(eventually([&] { return m->Asks("apt") == 2; }));
  std::thread third([&] { change_joined = m->Collect(ctx, "apt", false, change.Func()); });
  ASSERT_TRUE(eventually([&] { return m->Asks("apt") == 3; }));
  gate.open = true;
  first.join();
  second.join();
  third.join();

  EXPECT_EQ(p->Collections(), 1) << "the asks did not share one collection";
  // The request's force does not reach the producer, because the flight keeps the flag it was made
  // with.
  EXPECT_THAT(forces, ElementsAre(false)) << "the collection is the first ask's";
  EXPECT_FALSE(tick_joined);
  EXPECT_TRUE(change_joined);
  // The document is new to every ask, so each one reports it.
  const std::string want = "apt " + aptWith(4)->Digest();
  EXPECT_THAT(tick.Got(), ElementsAre(want));
  EXPECT_THAT(request.Got(), ElementsAre(want));
  EXPECT_THAT(change.Got(), ElementsAre(want));

  // Once it has ended, the next ask collects afresh; unchanged, only force reports.
  EXPECT_EQ(m->Asks("apt"), 0);
  // The shared run plus one for each of the two calls below makes three. Both give the recorded
  // digest, so the unforced one is silent and later holds one entry.
  ReportLog later;
  EXPECT_FALSE(m->Collect(ctx, "apt", false, later.Func()));
  m->RequestReport(ctx, {"apt"}, later.Func());
  EXPECT_EQ(p->Collections(), 3);
  EXPECT_THAT(later.Got(), ElementsAre(want));
}

// No timeout is given, so the two-minute default is far off and the producer is ended by
// cancellation: live falls from 2 to 1, then to 0, and leave then cancels the flight.
TEST(ManagerTest, ACollectionEndsWhenTheLastAskWithdraws) {
  Hung apt;
  Logs logs;
  auto m = Manager::NewManager(logs.Logger(), {apt.Producer("apt")});
  auto first_ctx = core::Context::WithCancel(core::Context::Background());
  auto second_ctx = core::Context::WithCancel(core::Context::Background());
  std::thread first([&] { m->Collect(first_ctx, "apt", false, nullptr); });
  ASSERT_TRUE(eventually([&] { return m->Asks("apt") == 1; }));
  std::thread second([&] { m->RequestReport(second_ctx, {"apt"}, nullptr); });
  ASSERT_TRUE(eventually([&] { return m->Asks("apt") == 2; }));

  // The ask that withdraws returns at once; the collection goes on for the other.
  second_ctx.Cancel();
  second.join();
  EXPECT_EQ(m->Asks("apt"), 1);
  EXPECT_FALSE(apt.Ended().has_value());

  first_ctx.Cancel();
  first.join();
  // The first thread runs fly itself, so joining it means the producer has returned and the
  // warning is logged.
  ASSERT_TRUE(apt.Ended().has_value());
  EXPECT_TRUE(apt.Ended()->Is(core::ErrorKind::kCanceled)) << apt.Ended()->Message();
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(ParseLogLine(logs.lines[0])->Msg(), "state: collect failed");
  EXPECT_EQ(apt.calls.load(), 1);
}

// decode returns a task's error as it is, so Is and the message both match the cause, while a
// failure to parse gets a prefix. The caller can thus tell a failed probe from a bad result by the
// text.
TEST(DecodeTest, ProbeErrorsPassUnchangedAndBadResultsAreWrapped) {
  const auto ctx = core::Context::Background();
  const core::Error cause("apt-list: exit status 100");
  StubTask failing(
      "apt-list",
      [&](const core::Context&, const task::Params&,
          const core::LogFunc&) -> core::Result<std::string> { return core::Fail(cause); });
  auto failed = decode<nodestate::AptState>(ctx, failing, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(cause));
  EXPECT_EQ(failed.error().Message(), "apt-list: exit status 100");

  StubTask garbled("apt-list",
                   [](const core::Context&, const task::Params&,
                      const core::LogFunc&) -> core::Result<std::string> {
                     // Valid JSON with an object where the document needs an array, so the task
                     // succeeds and the failure comes from FromJSON.
                     return std::string(R"({"packages":{"name":"x"}})");
                   });
  auto bad = decode<nodestate::AptState>(ctx, garbled, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "decode probe result: packages: expected an array, got object");

  // The probe's log lines go nowhere, and its parameters arrive unchanged.
  task::Params seen;
  StubTask talking("apt-list",
                   [&](const core::Context&, const task::Params& params,
                       const core::LogFunc& log) -> core::Result<std::string> {
                     seen = params;
                     log("dpkg-query -W");
                     // The unknown key is there to be ignored: decoding still succeeds and yields
                     // 7.
                     return std::string(R"({"packages":[],"autoremovable_count":7,"extra":true})");
                   });
  auto ok = decode<nodestate::AptState>(ctx, talking, {{"role", "worker"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->AutoremovableCount, 7);
  EXPECT_THAT(seen, ElementsAre(Pair("role", "worker")));
}

}  // namespace
}  // namespace kelpo::state

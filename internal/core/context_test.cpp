// Cancellation contexts: the tree, deadlines, waiting and done callbacks.
#include "internal/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelpo::core {
namespace {

using std::chrono::milliseconds;

// Cancel reaches End, which returns early because the Background state is not cancellable; WaitFor
// with zero then reports it still running.
TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.WaitFor(Duration::zero()));
}

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(parent);

  child.Cancel();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCanceled));
  // No wait is needed: Cancel runs the callbacks that end the descendants on this thread before it
  // returns.
  ASSERT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  parent.Cancel();
  EXPECT_TRUE(sibling.Done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  Context parent = Context::WithCancel(Context::Background());
  Context timed = Context::WithTimeout(parent, milliseconds(5));
  Context child = Context::WithCancel(timed);
  ASSERT_TRUE(timed.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), timed.Deadline());
  timed.Wait();
  EXPECT_EQ(timed.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(timed.Err()->Is(ErrorKind::kDeadlineExceeded));
  // End wakes the waiters on timed before it runs the callback that ends child, so child may still
  // be running here.
  child.Wait();
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  Context outer = Context::WithTimeout(Context::Background(), std::chrono::hours(1));
  Context inner = Context::WithTimeout(outer, std::chrono::hours(2));
  // Two hours lies after the parent's one hour, so WithDeadline falls back to WithCancel, which
  // copies the parent's deadline; the two are therefore exactly equal.
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
}

// A deadline that has passed ends the context inside WithDeadline, on this thread and with no
// timer, so the result can be checked directly.
TEST(ContextTest, PastDeadlineEndsAtOnce) {
  Context c = Context::WithTimeout(Context::Background(), -milliseconds(1));
  ASSERT_TRUE(c.Done());
  EXPECT_EQ(c.Err()->Message(), "context deadline exceeded");
}

// Duration::max() is about 292 years, past the century where DeadlineAfter returns nothing, so the
// context gets no timer and ends only by Cancel.
TEST(ContextTest, HugeTimeoutMeansNoDeadline) {
  Context c = Context::WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.Deadline().has_value());
  c.Cancel();
  EXPECT_EQ(c.Err()->Message(), "context canceled");
}

TEST(ContextTest, ChildOfAnEndedParentIsEnded) {
  Context parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  Context child = Context::WithCancel(parent);
  ASSERT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->Message(), "context canceled");

  Context expired = Context::WithTimeout(Context::Background(), Duration::zero());
  Context late = Context::WithCancel(expired);
  ASSERT_TRUE(late.Done());
  EXPECT_EQ(late.Err()->Message(), "context deadline exceeded");
}

TEST(ContextTest, WaitForReportsWhetherTheTimePassed) {
  Context c = Context::WithCancel(Context::Background());
  EXPECT_TRUE(c.WaitFor(milliseconds(1)));
  EXPECT_TRUE(c.WaitFor(Duration::zero()));

  std::thread canceller([c] { c.Cancel(); });
  // Returns only because the context ends; an overflowing deadline would return at once.
  EXPECT_FALSE(c.WaitFor(Duration::max()));
  canceller.join();
  // The predicate is checked before sleeping, so an ended context returns without using the hour.
  EXPECT_FALSE(c.WaitFor(std::chrono::hours(1)));
  EXPECT_FALSE(c.WaitFor(Duration::zero()));
}

TEST(ContextTest, OnDoneRunsOnceOnTheEnd) {
  Context c = Context::WithCancel(Context::Background());
  int runs = 0;
  OnDoneHandle h = c.OnDone([&runs] { ++runs; });
  EXPECT_EQ(runs, 0);
  c.Cancel();
  c.Cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnDoneAfterTheEndRunsAtOnce) {
  Context c = Context::WithCancel(Context::Background());
  c.Cancel();
  int runs = 0;
  OnDoneHandle h = c.OnDone([&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, DestroyingTheHandleUnregisters) {
  Context c = Context::WithCancel(Context::Background());
  int runs = 0;
  {
    OnDoneHandle h = c.OnDone([&runs] { ++runs; });
  }
  OnDoneHandle released = c.OnDone([&runs] { ++runs; });
  released.Release();
  c.Cancel();
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, HandleDestructionWaitsForARunningCallback) {
  Context c = Context::WithCancel(Context::Background());
  std::atomic<bool> entered = false;
  std::atomic<bool> finished = false;
  auto h = std::make_unique<OnDoneHandle>(c.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(milliseconds(20));
    finished = true;
  }));
  // Callbacks run on the cancelling thread, so the cancel needs a thread of its own for the handle
  // to be destroyed from another one.
  std::thread canceller([c] { c.Cancel(); });
  while (!entered) std::this_thread::yield();
  // The callback has left the map but may still be sleeping; the handle's destructor blocks until
  // End clears running_id, which comes after finished is set.
  h.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// A callback that holds the last reference to a child of the same context must be
// able to let go of it, whether the context ends or the handle is dropped.
TEST(ContextTest, CallbackOwningAChildContextDoesNotDeadlock) {
  Context parent = Context::WithCancel(Context::Background());
  {
    Context child = Context::WithCancel(parent);
    OnDoneHandle h = parent.OnDone([child] { (void)child.Done(); });
    // Leaves the callback with the last reference to the child. Dropping h then destroys the
    // child, whose parent_link calls Unregister on the same parent, so the parent's lock must be
    // free by then.
    child = Context::Background();
  }
  Context parent2 = Context::WithCancel(Context::Background());
  OnDoneHandle h2 = [&] {
    Context child = Context::WithCancel(parent2);
    return parent2.OnDone([child] { (void)child.Done(); });
  }();
  // Callback 1 ends the child and callback 2 owns it. Releasing callback 2 destroys the child,
  // which unregisters id 1 on this thread while End is still looping.
  parent2.Cancel();
  EXPECT_TRUE(parent2.Done());
}

TEST(ContextTest, ManyThreadsCancelTogether) {
  Context root = Context::WithCancel(Context::Background());
  std::vector<std::thread> waiters;
  std::atomic<int> woken = 0;
  for (int i = 0; i < 8; ++i) {
    Context child = Context::WithCancel(root);
    waiters.emplace_back([child, &woken] {
      // A thread that gets here after the cancel returns at once, because the predicate finds err
      // already set.
      child.Wait();
      ++woken;
    });
  }
  root.Cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 8);
}

}  // namespace
}  // namespace kelpo::core

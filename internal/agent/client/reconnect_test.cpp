// The reconnect schedule on its own: the nominal doubling, the jitter's range for the
// extreme and middle draws, and the reset.
#include "internal/agent/client/reconnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelpo::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

std::vector<core::Duration> firstPauses(ReconnectSchedule& s, int n) {
  std::vector<core::Duration> out;
  for (int i = 0; i < n; ++i) out.push_back(s.Next(false));
  return out;
}

TEST(ReconnectScheduleTest, DefaultsDoubleUpToThirtySecondsAndNeverReset) {
  ReconnectSchedule s(0, 0s);
  std::vector<core::Duration> got;
  // A connection that held long changes nothing while there is no reset.
  for (int i = 0; i < 8; ++i) got.push_back(s.Next(i == 3));
  EXPECT_EQ(got, (std::vector<core::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

TEST(ReconnectScheduleTest, JitterDrawsFromTheNominalRangeCutOffAtThirtySeconds) {
  struct Case {
    std::string name;
    double jitter;
    double draw;
    std::vector<core::Duration> want;
  };
  const Case cases[] = {
      {"half, lowest draw", 0.5, 0.0, {500ms, 1s, 2s, 4s, 8s, 15s, 15s}},
      {"half, highest draw: cut at 30s", 0.5, 1.0, {1500ms, 3s, 6s, 12s, 24s, 30s, 30s}},
      {"half, middle draw", 0.5, 0.5, {1s, 2s, 4s, 8s, 16s, 22500ms, 22500ms}},
      {"a third, lowest draw: whole milliseconds",
       1.0 / 3,
       0.0,
       {667ms, 1333ms, 2667ms, 5333ms, 10667ms, 20s, 20s}},
      {"whole, lowest draw: at once", 1.0, 0.0, {0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms}},
      {"above 1 is 1", 7.0, 1.0, {2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {"below 0 is none", -0.5, 1.0, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"a draw outside [0, 1] stays in range", 0.5, 3.0, {1500ms, 3s, 6s, 12s, 24s, 30s, 30s}},
  };
  for (const Case& c : cases) {
    ReconnectSchedule s(c.jitter, 0s, [&c] { return c.draw; });
    EXPECT_EQ(firstPauses(s, 7), c.want) << c.name;
  }
}

TEST(ReconnectScheduleTest, OnlyALongConnectionStartsThePausesAgain) {
  ReconnectSchedule s(0, 60s);
  EXPECT_EQ(s.ResetAfter(), 60s);
  std::vector<core::Duration> got;
  for (bool held_long : {false, false, false, true, false, false, true, true}) {
    got.push_back(s.Next(held_long));
  }
  EXPECT_EQ(got, (std::vector<core::Duration>{1s, 2s, 4s, 1s, 2s, 4s, 1s, 1s}));
  EXPECT_EQ(ReconnectSchedule(0, -5s).ResetAfter(), 0s);
}

TEST(ReconnectScheduleTest, SystemDrawsStayInRangeAndSpread) {
  std::vector<core::Duration> firsts;
  for (int i = 0; i < 200; ++i) {
    ReconnectSchedule fresh(0.5, 0s);
    const core::Duration p = fresh.Next(false);
    ASSERT_GE(p, 500ms);
    ASSERT_LE(p, 1500ms);
    firsts.push_back(p);
  }
  // Two hundred agents started together do not all come back at the same moment.
  std::sort(firsts.begin(), firsts.end());
  EXPECT_GT(std::unique(firsts.begin(), firsts.end()) - firsts.begin(), 50);
}

}  // namespace
}  // namespace kelpo::client

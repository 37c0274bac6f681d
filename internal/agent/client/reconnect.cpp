#include "internal/agent/client/reconnect.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

namespace kelpo::client {
namespace {

using std::chrono::milliseconds;

// Each process draws its own sequence, so that agents started together (a rack powered
// on at once) still spread out.
std::function<double()> systemUniform() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

ReconnectSchedule::ReconnectSchedule(double jitter, core::Duration reset_after,
                                     std::function<double()> uniform)
    : jitter_(std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 1.0)),
      reset_after_(std::max(reset_after, core::Duration::zero())),
      uniform_(uniform ? std::move(uniform) : systemUniform()) {}

core::Duration ReconnectSchedule::Next(bool held_long) {
  if (held_long && reset_after_ > core::Duration::zero()) nominal_ = kFirstReconnectPause;
  core::Duration pause = jittered(nominal_);
  nominal_ = std::min(nominal_ * 2, kMaxReconnectPause);
  return pause;
}

core::Duration ReconnectSchedule::jittered(core::Duration nominal) {
  if (jitter_ == 0.0) return nominal;
  // In whole milliseconds, which keeps the logged pause short.
  const double p = static_cast<double>(std::chrono::duration_cast<milliseconds>(nominal).count());
  const int64_t lo = std::llround(p * (1 - jitter_));
  // The range is cut off at the cap rather than the draw clamped to it: clamping would
  // put half of a fleet on exactly 30 seconds again.
  const int64_t hi =
      std::min<int64_t>(std::llround(p * (1 + jitter_)),
                        std::chrono::duration_cast<milliseconds>(kMaxReconnectPause).count());
  const double u = std::clamp(uniform_(), 0.0, 1.0);
  return milliseconds(lo + std::llround(u * static_cast<double>(hi - lo)));
}

}  // namespace kelpo::client

// The state runner decides when the state manager collects each domain: on debounced
// change signals of the sources and on a safety tick, reporting only changed
// documents; and, as the connection client's StateSource, on the server's requests,
// reporting every document asked for.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/client/state_source.h"
#include "internal/agent/state/debouncer.h"
#include "internal/agent/state/manager.h"
#include "internal/agent/state/sources.h"
#include "internal/core/clock.h"
#include "internal/core/event_loop.h"

namespace kelpo::state {

inline constexpr core::Duration kDefaultDebounce = std::chrono::milliseconds(500);
inline constexpr core::Duration kDefaultSafetyTick = std::chrono::seconds(60);

// Runner: set the fields, then call Run once; RequestReport, Digests and trigger may be
// called from any thread at any time. The schedule (each domain's debouncer and safety
// tick) and the sources that can be are served by one event loop; each collection runs
// on a short-lived worker, one at a time per domain. With a Loop of the caller's, the
// runner must outlive the end of Run's context.
class Runner : public client::StateSource {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Primes the manager and sets the schedule and sources up. Without a Loop it then
  // serves them on the calling thread until ctx ends, and returns once every worker has
  // returned. With one, it returns at once when every source is on the loop; the
  // schedule ends when ctx does. A source without a loop form runs on a thread of its
  // own, and Run then waits for it. Signals that arrive while priming are not seen; the
  // safety tick covers them.
  void Run(const core::Context& ctx, const ReportFunc& report) override;
  // A forced collection of the named domains, side by side (see Manager).
  void RequestReport(const core::Context& ctx, const std::vector<std::string>& domains,
                     const ReportFunc& report) override;
  std::map<std::string, std::string> Digests() const override;

  // Signals the domain's debouncer; a domain without one is ignored.
  void trigger(const std::string& domain);

  // Debounce when positive, else 500 ms; SafetyTick when positive, else 60 s.
  core::Duration debounce() const;
  core::Duration safetyTick() const;

  std::shared_ptr<state::Manager> Manager;
  std::vector<std::shared_ptr<const Source>> Sources;
  core::Duration Debounce{};
  core::Duration SafetyTick{};
  // The clock of the debouncers and ticks; empty means the event loop's.
  std::shared_ptr<core::TimeSource> Clock;
  // The loop that serves the schedule and the sources, running on a thread of the
  // caller's; empty means one of Run's own, on Run's thread.
  std::shared_ptr<core::EventLoop> Loop;

 private:
  struct schedule;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<debouncer>> debouncers_;
  std::shared_ptr<schedule> schedule_;
  core::OnDoneHandle end_;
};

}  // namespace kelpo::state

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

namespace kelpo::state {

inline constexpr core::Duration kDefaultDebounce = std::chrono::milliseconds(500);
inline constexpr core::Duration kDefaultSafetyTick = std::chrono::seconds(60);

// Runner: set the fields, then call Run once (it blocks until its context ends);
// RequestReport, Digests and trigger may be called from any thread at any time.
class Runner : public client::StateSource {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Primes the manager, then runs one worker per domain and one per source until ctx
  // ends, and returns once all of them have returned (within about a second).
  // Signals that arrive while priming are not seen; the safety tick covers them.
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
  // The clock of the debouncers and ticks; empty means the system clock.
  std::shared_ptr<core::TimeSource> Clock;

 private:
  // Collects the domain on its debounced signals and ticks until ctx ends.
  void runDomain(const core::Context& ctx, const std::string& domain, const ReportFunc& report);
  std::shared_ptr<core::TimeSource> clock() const;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<debouncer>> debouncers_;
};

}  // namespace kelpo::state

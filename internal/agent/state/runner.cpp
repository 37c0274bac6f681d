#include "internal/agent/state/runner.h"

#include <system_error>
#include <thread>

#include "internal/core/memory.h"

namespace kelpo::state {

core::Duration Runner::debounce() const {
  return Debounce > core::Duration::zero() ? Debounce : kDefaultDebounce;
}

core::Duration Runner::safetyTick() const {
  return SafetyTick > core::Duration::zero() ? SafetyTick : kDefaultSafetyTick;
}

std::shared_ptr<core::TimeSource> Runner::clock() const {
  return Clock ? Clock : core::SystemClock();
}

void Runner::Run(const core::Context& ctx, const ReportFunc& report) {
  {
    // A collection allocates much for a short while (a probe's output, its decoded
    // result, the encoded document); the end of the last unit of work gives the free
    // memory back to the system.
    core::WorkToken work = core::BeginWork();
    Manager->Prime(ctx);
  }
  const std::vector<std::string> domains = Manager->Domains();
  {
    std::lock_guard lock(mu_);
    for (const auto& d : domains) {
      debouncers_[d] = std::make_shared<debouncer>(debounce(), clock());
    }
  }

  std::vector<std::thread> workers;
  auto start = [&](std::function<void()> fn) {
    try {
      workers.emplace_back(std::move(fn));
    } catch (const std::system_error& e) {
      Manager->Logger()->Error("state: start worker failed",
                               {core::Attr("err", core::ErrnoText(e.code().value()))});
    }
  };
  for (const auto& d : domains) {
    start([this, ctx, d, &report] { runDomain(ctx, d, report); });
  }
  for (const auto& source : Sources) {
    start([this, ctx, source] {
      const std::string domain = source->Domain();
      source->Run(ctx, [this, &domain] { trigger(domain); });
    });
  }
  for (auto& w : workers) w.join();
}

void Runner::runDomain(const core::Context& ctx, const std::string& domain,
                       const ReportFunc& report) {
  std::shared_ptr<debouncer> deb;
  {
    std::lock_guard lock(mu_);
    deb = debouncers_.at(domain);
  }
  std::unique_ptr<core::Ticker> ticker = clock()->NewTicker(safetyTick());
  // A tick and a notification ready together are served one after the other.
  while (core::Waitable* fired = core::WaitAny(ctx, {ticker.get(), &deb->C()})) {
    core::WorkToken work = core::BeginWork();
    const bool joined = Manager->Collect(ctx, domain, false, report);
    // A collection that was already running when the change was signalled may have
    // read the domain before it; the next one cannot have.
    if (joined && fired == &deb->C()) Manager->Collect(ctx, domain, false, report);
  }
  ticker->Stop();
  deb->Stop();
}

void Runner::trigger(const std::string& domain) {
  std::shared_ptr<debouncer> deb;
  {
    std::lock_guard lock(mu_);
    auto it = debouncers_.find(domain);
    if (it == debouncers_.end()) return;
    deb = it->second;
  }
  deb->Signal();
}

void Runner::RequestReport(const core::Context& ctx, const std::vector<std::string>& domains,
                           const ReportFunc& report) {
  Manager->RequestReport(ctx, domains, report);
}

std::map<std::string, std::string> Runner::Digests() const { return Manager->Digests(); }

}  // namespace kelpo::state

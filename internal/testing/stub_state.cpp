/*
 * Lets a test thread wait for, and steer, work that runs on other threads. A producer counts each
 * collection as it ends and wakes the waiters; a source publishes its caller's signal function
 * while Run blocks, and Fire calls through that pointer. The report log appends under its mutex
 * and hands out copies.
 */
#include "internal/testing/stub_state.h"

namespace kelpo::testing {

StubProducer::StubProducer(std::string domain, CollectFunc collect)
    : domain_(std::move(domain)), collect_(std::move(collect)) {}

std::shared_ptr<StubProducer> StubProducer::Giving(std::string domain,
                                                   std::shared_ptr<const nodestate::State> doc) {
  return std::make_shared<StubProducer>(
      std::move(domain),
      [doc](const core::Context&, bool) -> core::Result<std::shared_ptr<const nodestate::State>> {
        return doc;
      });
}

core::Result<std::shared_ptr<const nodestate::State>> StubProducer::Collect(
    const core::Context& ctx, bool force) const {
  auto out = collect_(ctx, force);
  {
    // The count is atomic, yet it is raised under the lock: otherwise it could change between a
    // waiter's test and its sleep, and the wake-up would be lost.
    std::lock_guard lock(mu_);
    ++collections_;
  }
  cv_.notify_all();
  return out;
}

bool StubProducer::WaitForCollections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return collections_.load() >= n; });
}

void StubSource::Run(const core::Context& ctx, const std::function<void()>& signal) const {
  {
    std::lock_guard lock(mu_);
    signal_ = &signal;
  }
  cv_.notify_all();
  ctx.Wait();
  // Waits for a Fire in progress, so that the signal is not called once Run has returned.
  std::lock_guard lock(mu_);
  signal_ = nullptr;
}

bool StubSource::WaitRunning(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return signal_ != nullptr; });
}

bool StubSource::Fire() const {
  // Held during the call too, so the signal must not call back into this source.
  std::lock_guard lock(mu_);
  if (signal_ == nullptr) return false;
  (*signal_)();
  return true;
}

state::ReportFunc ReportLog::Func() {
  return [this](const std::string& domain, std::shared_ptr<const nodestate::State> doc) {
    std::string line = domain + " " + doc->Digest();
    std::lock_guard lock(mu_);
    got_.push_back(std::move(line));
  };
}

std::vector<std::string> ReportLog::Got() const {
  std::lock_guard lock(mu_);
  return got_;
}

}  // namespace kelpo::testing

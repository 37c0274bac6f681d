// StubProducer and StubSource: stand-ins for a state domain's producer and for a
// change source, and ReportLog, a report function that records, for tests of the state
// manager and runner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/state/manager.h"
#include "internal/agent/state/sources.h"

namespace kelpo::testing {

// StubProducer runs `collect` on every collection and counts the collections. Safe for
// concurrent collections; `collect` must allow them.
class StubProducer : public state::Producer {
 public:
  using CollectFunc = std::function<core::Result<std::shared_ptr<const nodestate::State>>(
      const core::Context& ctx, bool force)>;

  StubProducer(std::string domain, CollectFunc collect);
  // A producer that always gives `doc`.
  static std::shared_ptr<StubProducer> Giving(std::string domain,
                                              std::shared_ptr<const nodestate::State> doc);

  std::string Domain() const override { return domain_; }
  [[nodiscard]] core::Result<std::shared_ptr<const nodestate::State>> Collect(
      const core::Context& ctx, bool force) const override;

  int Collections() const { return collections_.load(); }
  // Waits until at least n collections have ended or timeout passes; true when they did.
  bool WaitForCollections(int n, std::chrono::milliseconds timeout) const;

 private:
  std::string domain_;
  CollectFunc collect_;
  mutable std::atomic<int> collections_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// StubSource signals its domain when the test calls Fire, while its Run is running.
class StubSource : public state::Source {
 public:
  explicit StubSource(std::string domain) : domain_(std::move(domain)) {}

  std::string Domain() const override { return domain_; }
  // Waits for the end of ctx.
  void Run(const core::Context& ctx, const std::function<void()>& signal) const override;

  // Waits until Run has started or timeout passes; true when it has.
  bool WaitRunning(std::chrono::milliseconds timeout) const;
  // Calls the running Run's signal; false when Run is not running.
  bool Fire() const;

 private:
  std::string domain_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable const std::function<void()>* signal_ = nullptr;
};

// ReportLog records what a state report function received, as "DOMAIN DIGEST" lines.
// Safe to call from several threads.
class ReportLog {
 public:
  state::ReportFunc Func();
  std::vector<std::string> Got() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> got_;
};

}  // namespace kelpo::testing

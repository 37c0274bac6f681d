// RecordingObserver: a connection observer that writes down what the connection client
// tells it, for tests of the client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/client/observer.h"
#include "internal/core/text.h"

namespace kelpo::testing {

// RecordingObserver keeps each call as one line: "connecting ADDR", "connected ADDR",
// "reconnecting ADDR 2s", "task started", "task ended". Thread-safe.
class RecordingObserver : public client::ConnectionObserver {
 public:
  void Connecting(const std::string& server) override { add("connecting " + server); }
  void Connected(const std::string& server) override { add("connected " + server); }
  void Reconnecting(const std::string& server, core::Duration pause) override {
    add("reconnecting " + server + " " + core::FormatDuration(pause));
  }
  void TaskStarted() override { add("task started"); }
  void TaskEnded() override { add("task ended"); }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until at least n calls were made; false when timeout passes first.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace kelpo::testing

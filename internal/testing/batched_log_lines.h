// BatchedLogLines collects the lines a component logs and how they arrived, for tests
// of code that delivers lines through a core::LogBatch.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/log_batch.h"
#include "internal/core/log_func.h"

namespace kelpo::testing {

// BatchedLogLines hands out a log callback that takes part in core::LogBatch, and
// records each delivery: the lines a batch held, handed on together, as one group; a
// line that came outside any batch as a group of its own. The callback may be called
// from any thread; it must not outlive the object.
class BatchedLogLines {
 public:
  struct Group {
    std::vector<std::string> lines;
    bool batched = false;  // handed on by a batch
  };

  BatchedLogLines() : sink_(std::make_shared<sink>(*this)) {}
  BatchedLogLines(const BatchedLogLines&) = delete;
  BatchedLogLines& operator=(const BatchedLogLines&) = delete;

  core::LogFunc Func() {
    return [this](std::string_view line) {
      if (!core::LogBatch::Hold(sink_, line)) add({std::string(line)}, false);
    };
  }
  std::vector<Group> Groups() const {
    std::lock_guard lock(mu_);
    return groups_;
  }
  // Every line, in the order delivered.
  std::vector<std::string> Lines() const {
    std::vector<std::string> all;
    for (const auto& g : Groups()) all.insert(all.end(), g.lines.begin(), g.lines.end());
    return all;
  }

 private:
  class sink final : public core::LogBatch::Sink {
   public:
    explicit sink(BatchedLogLines& owner) : owner_(owner) {}
    void Deliver(std::span<std::string> lines) override {
      owner_.add({lines.begin(), lines.end()}, true);
    }

   private:
    BatchedLogLines& owner_;
  };

  void add(std::vector<std::string> lines, bool batched) {
    std::lock_guard lock(mu_);
    groups_.push_back({std::move(lines), batched});
  }

  mutable std::mutex mu_;
  std::vector<Group> groups_;
  std::shared_ptr<core::LogBatch::Sink> sink_;
};

}  // namespace kelpo::testing

// LogLines collects the lines a handler logs, for tests that compare them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/log_func.h"

namespace kelpo::testing {

// LogLines hands out a log callback that appends each line. The callback may be called
// from any thread; it must not outlive the object.
class LogLines {
 public:
  core::LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kelpo::testing

// ScopedEnv sets one environment variable for the life of a test scope.
#pragma once

#include <optional>
#include <string>

namespace kelpo::testing {

// ScopedEnv sets NAME to value and gives it back its old value (or unsets it) on
// destruction. The environment is process-wide: only for tests that run no thread of
// their own while it is changed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kelpo::testing

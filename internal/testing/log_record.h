// LogRecord and ParseLogLine: the key=value lines that core::Logger writes, read back
// into attributes, for tests that check what a program logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpo::testing {

// LogRecord is one key=value line of a log, its values unquoted.
struct LogRecord {
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string raw;

  // The value of the first attribute named key, or nothing.
  std::optional<std::string> Get(std::string_view key) const;
  // Shorthands for the level and the message ("" when absent).
  std::string Level() const { return Get("level").value_or(""); }
  std::string Msg() const { return Get("msg").value_or(""); }
};

// ParseLogLine reads `time=... key=value key="quoted \"value\""` text, with the
// escapes of core::Quote; nothing when the line is not of that form or does not start
// with the time (a line not written through the logger).
std::optional<LogRecord> ParseLogLine(std::string_view line);

}  // namespace kelpo::testing

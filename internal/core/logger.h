// Logger writes one key=value line per record: time, level, msg, then the caller's
// attributes in order. Safe for concurrent use; lines never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace kelpo::core {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// ParseLevel lower-cases the text; only "debug", "warn" and "error" are recognised,
// everything else (including "warning" or padded words) is INFO.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// Attr is one key=value pair of a record, its value already rendered as text.
struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.Message()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, uint64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, Duration d);
  std::string key;
  std::string value;
};

// ErrAttr puts an error under the key every record uses for errors.
inline Attr ErrAttr(const Error& e) { return Attr("err", e); }

class Logger {
 public:
  // Sink receives one complete line, newline included.
  using Sink = std::function<void(std::string_view line)>;

  Logger(Level level, Sink sink);
  // A logger writing to a stream, flushed after every line.
  static std::shared_ptr<Logger> ForStream(Level level, std::ostream& out);
  // A logger writing to a file descriptor with one write(2) per line.
  static std::shared_ptr<Logger> ForFd(Level level, int fd);

  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(level_); }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

 private:
  Level level_;
  Sink sink_;
  std::mutex mu_;
};

// The process's fallback logger: INFO to standard error.
std::shared_ptr<Logger> DefaultLogger();

// FormatLogValue quotes a value that is empty or holds white space, a quote, "=",
// a control or other non-printable character, or invalid UTF-8.
std::string FormatLogValue(std::string_view value);
// The local time as 2026-12-15T03:48:43.123Z, or with the offset (+01:00).
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace kelpo::core

/*
 * Builds each log record as one complete text line and hands it to a sink. Log drops records below
 * the logger's level, then assembles the line from the time, level, message and attributes without
 * holding the lock. The mutex covers just the sink call, so a sink that needs several writes for
 * one line still cannot mix it with another. The stream and descriptor sinks do not own their
 * target, which must outlive the logger.
 */
#include "internal/core/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/core/text.h"

namespace kelpo::core {

Attr::Attr(std::string k, Duration d) : key(std::move(k)), value(FormatDuration(d)) {}

Level ParseLevel(std::string_view text) {
  std::string t = ToLower(text);
  if (t == "debug") return Level::kDebug;
  if (t == "warn") return Level::kWarn;
  if (t == "error") return Level::kError;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string FormatLogValue(std::string_view value) {
  if (value.empty()) return "\"\"";
  bool needs = false;
  std::string plain = "\"";
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // Leaving the loop here keeps plain incomplete, which is harmless because needs alone then
    // decides the result.
    if (b == ' ' || b == '"' || b == '=' || b < 0x20 || b == 0x7F) {
      needs = true;
      break;
    }
    if (b == '\\') plain += '\\';
    plain += c;
  }
  plain += '"';
  // Quote differs from the plain escaping of backslashes exactly when the value holds
  // a non-printable character (non-ASCII blanks included) or invalid UTF-8.
  std::string q = Quote(value);
  if (needs || q != plain) return q;
  return std::string(value);
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Rounding down, not towards zero, keeps the milliseconds in 0 to 999 before 1970: -1 ms becomes
  // second -1 plus 999 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char frac[8];
  snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  out += frac;
  // Seconds east of UTC at that instant: -12600 gives "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[32];
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += zone;
  }
  return out;
}

Logger::Logger(Level level, Sink sink) : level_(level), sink_(std::move(sink)) {}

std::shared_ptr<Logger> Logger::ForStream(Level level, std::ostream& out) {
  return std::make_shared<Logger>(level, [&out](std::string_view line) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  });
}

std::shared_ptr<Logger> Logger::ForFd(Level level, int fd) {
  return std::make_shared<Logger>(level, [fd](std::string_view line) {
    // A write may accept part of the line, so the rest is sent in further rounds. An interrupted
    // call is repeated; any other error drops what is left.
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  });
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = "time=";
  line += FormatLogTime(std::chrono::system_clock::now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += FormatLogValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += FormatLogValue(a.key);
    line += '=';
    line += FormatLogValue(a.value);
  }
  line += '\n';
  // The mutex is not recursive, so a sink must not log through the same logger.
  std::lock_guard lock(mu_);
  sink_(line);
}

std::shared_ptr<Logger> DefaultLogger() {
  // The pointer is never deleted, so the logger stays usable while other statics are destroyed at
  // exit.
  static std::shared_ptr<Logger>* logger =
      new std::shared_ptr<Logger>(Logger::ForFd(Level::kInfo, STDERR_FILENO));
  return *logger;
}

}  // namespace kelpo::core

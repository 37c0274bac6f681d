// lineWriter splits a program's output into lines for the log callback of a task.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/log_func.h"

namespace kelpo::system {

// The longest line delivered whole. Output without line ends would otherwise be held
// without limit and sent as one message larger than the stream accepts; a longer line
// is delivered in pieces of at most this size (cut at a UTF-8 character boundary),
// each of which counts as a line.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// lineWriter turns chunks of output into lines. A line ends at "\n", at "\r\n" or at
// a lone "\r" (progress displays); empty lines are delivered as empty texts. A "\r"
// that ends a chunk is held back, since the next chunk may start with its "\n". A
// line longer than kMaxLineBytes arrives in pieces, whatever the chunking, so the
// buffer never holds more than that plus one chunk.
//
// Write and Flush may be called from any thread; they are serialised by the writer's
// lock, and `log` runs with that lock held, so the callback must not write back into
// the same writer. The views passed to `log` are valid only during the call.
class lineWriter {
 public:
  explicit lineWriter(core::LogFunc log) : log_(std::move(log)) {}
  lineWriter(const lineWriter&) = delete;
  lineWriter& operator=(const lineWriter&) = delete;

  // Delivers every complete line of the data seen so far and keeps the rest. Always
  // accepts the whole chunk.
  void Write(std::string_view chunk);
  // Delivers what remains as a last line, without one trailing "\n" and then one
  // trailing "\r", even when that leaves it empty. Does nothing when nothing remains.
  void Flush();

 private:
  // Delivers the complete lines of `data`, which starts a new line, and keeps the
  // incomplete rest in buf_. Called with mu_ held and buf_ empty; `has_cr` tells
  // whether `data` may hold a "\r".
  void deliverFrom(std::string_view data, bool has_cr);
  // Calls log_ with `line`, in pieces when it is too long.
  void emit(std::string_view line);
  // Delivers the leading pieces of an incomplete line in buf_ that has grown too long.
  void deliverLongPending();

  std::mutex mu_;
  std::string buf_;  // an incomplete line, possibly ending in a held-back "\r"
  core::LogFunc log_;
};

}  // namespace kelpo::system

// LogBatch: lets the log lines that one thread delivers in a burst (all the lines of
// one read of a program's output) reach their destination together, so that a busy
// destination is entered once per burst instead of once per line.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelpo::core {

// What a batch holds for one sink before handing it on anyway: a burst of short lines
// (64 KiB of line ends are 65,536 lines) must cost bounded memory.
inline constexpr std::size_t kLogBatchLines = 64;
inline constexpr std::size_t kLogBatchBytes = 64 * 1024;

// LogBatch groups the lines delivered on the thread that opened it, until it closes.
// A LogFunc whose sink takes part offers each line to Hold first; the open batch keeps
// a copy and hands the sink all it holds for it when the batch closes, or at once
// when it holds kLogBatchLines lines or kLogBatchBytes bytes for that sink. LogFuncs
// that do not take part deliver as they always do.
//
// The lines of one sink keep their order. A line held in one thread's batch may be
// overtaken by a line that another thread delivers to the same sink meanwhile: lines
// from different threads were never ordered beyond the moment they arrive.
//
// A batch belongs to the thread that opened it. Batches nest: only the outermost one
// holds lines. Its destructor hands on what it holds and blocks as long as the sinks
// do, so open one only where the thread may wait (not under a lock a sink takes).
class LogBatch {
 public:
  // Sink is where a taking-part LogFunc's held lines go.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Takes lines held for it, oldest first; it may move from them.
    virtual void Deliver(std::span<std::string> lines) = 0;
  };

  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Holds a copy of `line` for `sink` in the batch open on this thread and returns
  // true; returns false, holding nothing, when none is open (the caller then delivers
  // the line itself).
  static bool Hold(const std::shared_ptr<Sink>& sink, std::string_view line);

 private:
  struct held {
    std::shared_ptr<Sink> sink;
    std::vector<std::string> lines;
    std::size_t bytes = 0;
  };
  // Hands the lines of held_[i] to its sink and empties it.
  void deliver(std::size_t i);

  const bool outermost_;
  std::vector<held> held_;  // by sink, in the order the sinks first held a line
};

}  // namespace kelpo::core

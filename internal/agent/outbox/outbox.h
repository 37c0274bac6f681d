// The outbox: task results kept in the data directory until a connection has written
// them to its stream, so that a stop, a crash or an outage loses none of them, and a
// record of each task while it runs, so that one cut off by the end of the process is
// reported as failed at the next start instead of never.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/logger.h"

namespace kelpo::outbox {

// Result is a task's outcome as the server learns it.
struct Result {
  std::string TaskID;
  bool Success = false;
  std::string Error;       // the error's message when it failed
  std::string ResultJSON;  // the result document on success

  bool operator==(const Result&) const = default;
};

// Failure is the result of a task that failed with `error`.
Result Failure(std::string task_id, std::string error);

// The error of a task that was still running when the process ended.
inline constexpr char kInterruptedError[] =
    "task interrupted: the agent stopped before it finished";

// The directory below the data directory, and the bounds of what it keeps.
inline constexpr char kDirName[] = "outbox";
inline constexpr size_t kMaxResults = 1000;
inline constexpr size_t kMaxBytes = size_t{16} << 20;

struct Limits {
  size_t MaxResults = kMaxResults;
  size_t MaxBytes = kMaxBytes;
};

// An entry of the outbox; 0 is none.
using EntryID = uint64_t;

// Outbox is one directory of entries, each a small JSON file written crash-safely
// (temporary, fsync, rename, directory fsync), owner-only. An entry is either a task
// still running or a result waiting to be sent. Results go out oldest first.
//
// A result is at least once: an entry removed after its write to a stream but before
// the removal reached the disk comes back at the next start and is sent again.
//
// Bounded to Limits: past MaxResults results or MaxBytes of entries, the oldest
// results are removed with WARN "outbox full; result dropped" and their task_id.
// Every failure to persist is logged at WARN with the task_id, so that no result is
// lost without a record.
//
// All methods are safe to call from any thread. Several processes may Put into the
// same directory at once; only the agent itself calls RecoverInterrupted, at start-up.
class Outbox {
 public:
  // Opens DIR (created with mode 0700, tightened to it when it exists), removes the
  // temporaries a crash left, and loads the entries; an unreadable entry is removed
  // with a WARN. Fails when the directory cannot be made or read.
  [[nodiscard]] static core::Result<std::shared_ptr<Outbox>> Open(
      const std::string& dir, std::shared_ptr<core::Logger> logger, Limits limits = {});

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Put persists a result to be sent after the next Register (of this process, or of
  // the next agent to start on this directory). Gives the entry, or the error (logged).
  // With `claimed` the caller delivers it itself, as Claim says.
  [[nodiscard]] core::Result<EntryID> Put(const Result& result, bool claimed = false);

  // Begin records a task as running; Finish replaces that record with the task's
  // result in one rename, so that a crash leaves the one or the other. When Finish
  // fails the running record stays: the result goes out from memory, and should the
  // process end before, the next start reports the task as interrupted.
  [[nodiscard]] core::Result<EntryID> Begin(const std::string& task_id, const std::string& type);
  [[nodiscard]] core::Status Finish(EntryID id, const Result& result);

  // Turns every task still recorded as running into a failed result with
  // kInterruptedError (logged at WARN); the tasks are not run again. Gives how many.
  size_t RecoverInterrupted();

  // Claims every result not claimed yet, oldest first, for one sender; each claimed
  // result is then either Removed (written to a stream) or Released (not sent).
  std::vector<EntryID> ClaimPending();
  // Marks a result as claimed by a message that carries it in memory (a result
  // offered to the send queue), so that ClaimPending leaves it alone.
  void Claim(EntryID id);
  // Reads a claimed result back; fails for an entry gone or unreadable (logged, and
  // the entry removed).
  [[nodiscard]] core::Result<Result> Load(EntryID id);
  // The entry's result has been written to a stream: it is deleted.
  void Remove(EntryID id);
  // The entry's result was not sent after all: it waits for the next ClaimPending.
  void Release(EntryID id);

  // Results kept (claimed or not), and tasks recorded as running.
  size_t Results() const;
  size_t Running() const;
  const std::string& Dir() const { return dir_; }

 private:
  struct Entry {
    uint64_t seq = 0;  // order of the results; running records have the seq they began with
    std::string task_id;
    size_t bytes = 0;
    bool running = false;
    bool claimed = false;
  };

  Outbox(std::string dir, std::shared_ptr<core::Logger> logger, Limits limits);
  core::Status load();
  std::string path(EntryID id) const;
  // Writes the entry's file: a new name (never replacing another's entry, even of
  // another process) or over the running record of `id`.
  [[nodiscard]] core::Result<EntryID> write(EntryID id, const std::string& text);
  // Adds or replaces the entry and drops the oldest results past the limits.
  void index(EntryID id, Entry entry);
  void removeFile(EntryID id);

  const std::string dir_;
  const std::shared_ptr<core::Logger> logger_;
  const Limits limits_;

  mutable std::mutex mu_;
  std::map<EntryID, Entry> entries_;
  EntryID next_id_ = 1;
  uint64_t next_seq_ = 1;
  size_t bytes_ = 0;
};

}  // namespace kelpo::outbox

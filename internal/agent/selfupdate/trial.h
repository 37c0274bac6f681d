// The trial of a self-update: the record an installing update leaves in the data
// directory, the commit by the new process once the server has acknowledged it, and
// the check that systemd runs with the previous executable after the trial's limit,
// which puts that executable back when the new one never registered. Together they
// make sure that a node always ends with an agent that reaches the server, and that
// the update's task result says which one it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/logger.h"

namespace kelpo::selfupdate {

// The states of a trial record.
inline constexpr char kStateOnTrial[] = "trial";
inline constexpr char kStateCommitted[] = "committed";
inline constexpr char kStateRolledBack[] = "rolled-back";

// The transient unit (a timer and its service) of the rollback check.
inline constexpr char kTrialUnit[] = "kelpo-agent-trial";
// The first argument that makes the agent's executable run the rollback check.
inline constexpr char kTrialCheckCommand[] = "update-trial-check";
// The first argument that makes it schedule the check again where it is missing (the
// unit runs it with the previous executable before every start: a reboot loses the
// transient timer, and the new executable cannot be relied on to schedule it).
inline constexpr char kTrialArmCommand[] = "update-trial-arm";
// The lock that the installing task, the commit and the check take in turn, so that
// a commit and a rollback never both happen.
inline constexpr char kTrialLock[] = "agent-self-update";

// TrialRecord is what an installed update needs until its outcome is known: enough to
// put the previous executable back and to send the task's result from whichever
// process runs then. Written whole through the atomic-write helper, mode 0600.
struct TrialRecord {
  std::string State;  // kStateOnTrial, kStateCommitted or kStateRolledBack
  std::string TaskID;
  std::string FromVersion;
  std::string ToVersion;
  std::string FromSHA256;  // the previous executable, kept beside the install path
  std::string ToSHA256;    // the installed one
  std::string BinPath;
  int64_t StartedUnixMs = 0;
  core::Duration Limit{};

  void WriteJSON(core::JsonWriter& w) const;
  bool operator==(const TrialRecord&) const = default;
};

// TrialPath is the record's file in the data directory.
std::string TrialPath(const std::string& data_dir);
// PreviousPath is where the previous executable is kept: "BIN.previous".
std::string PreviousPath(const std::string& bin_path);

// ReadTrial gives the record at path, nothing when there is none, or an error when it
// cannot be read or is not a whole, valid record ("selfupdate: trial record PATH: ...").
[[nodiscard]] core::Result<std::optional<TrialRecord>> ReadTrial(const std::string& path);
// WriteTrial replaces the record crash-safely: a reader or a crash finds the old
// record or the new one, never a part. It goes through fs, the file layer of the task
// that writes it.
[[nodiscard]] core::Status WriteTrial(const std::string& path, const TrialRecord& record,
                                      const system::Files& fs = system::SystemFiles());
// TrialPending tells whether the data directory holds a record that start-up must look
// at: any but none or a committed one (an unreadable one included).
bool TrialPending(const std::string& data_dir);
// RemoveTrial removes the record and makes the removal durable; no record is success.
[[nodiscard]] core::Status RemoveTrial(const std::string& path);

// RolledBackError is the failure of the update that a rollback ended:
// "selfupdate: rolled back to VERSION: the new executable did not register within D".
core::Error RolledBackError(const TrialRecord& record);

// Outcome is the result of an update task finished across a restart, for the task
// result that the connection client sends: success with an empty result, or the error.
struct Outcome {
  std::string TaskID;
  core::Result<std::string> Result;
};
// HandOver takes an outcome on its way to the server. It is called at most once per
// outcome, before the record stops saying that the outcome is pending, so that a
// crash in between repeats it rather than loses it.
using HandOver = std::function<void(const Outcome&)>;

// What a starting process finds of a trial.
enum class Finding {
  kNone,        // no record, or a finished one: nothing to do
  kOnTrial,     // this process is the new executable: it commits on its first Registered
  kRolledBack,  // this process is the previous executable put back: it reports the failure
  kStale,       // a record that this process's executable is neither side of
};

// classify tells what a record means to a process whose executable has digest `own`.
Finding classify(const std::optional<TrialRecord>& record, std::string_view own);

// TrialWatch is the start-up side of a trial in the agent process: built once at
// start, then finished once, from one thread at a time.
class TrialWatch {
 public:
  struct Options {
    std::string DataDir;
    std::string OwnSHA256;  // empty: the digest could not be read, nothing is decided
    std::shared_ptr<core::Logger> Logger;
    std::shared_ptr<const system::Commander> Cmd;  // null: an Exec
  };

  // Start reads the record and logs what it means; a record that cannot be read, or
  // that this executable is neither side of, is removed (WARN).
  static std::shared_ptr<TrialWatch> Start(Options options);

  Finding Found() const { return found_; }
  // The record as found at start, when there was one.
  const std::optional<TrialRecord>& Record() const { return record_; }

  // Finish ends the trial on the first call: on trial, it commits (record "committed",
  // INFO "self-update committed", the success handed over, the pending check's timer
  // stopped), for which it must be called once the server has acknowledged this
  // process's Register; after a rollback, it hands the failure over and removes the
  // record, which may happen at start when hand_over keeps it durably. Later calls do
  // nothing. Blocks on the trial lock, file writes and systemctl: never call it from
  // the receive loop.
  void Finish(const core::Context& ctx, const HandOver& hand_over);

 private:
  explicit TrialWatch(Options options) : options_(std::move(options)) {}
  void commit(const core::Context& ctx, const HandOver& hand_over);
  void reportRollback(const core::Context& ctx, const HandOver& hand_over);

  const Options options_;
  Finding found_ = Finding::kNone;
  std::optional<TrialRecord> record_;
  std::mutex mu_;
  bool finished_ = false;
};

// What the rollback check does, from the record, the candidate it was scheduled for
// and whether the previous executable is still there.
enum class CheckAction {
  kNoRecord,        // nothing to decide on: exit
  kUnreadable,      // the record cannot be read: nothing safe to do, fail
  kNotOurs,         // a record of another update: exit
  kFinished,        // committed or already rolled back: exit
  kRollBack,        // still on trial: put the previous executable back
  kCannotRollBack,  // still on trial, but the previous executable is gone: fail
};

CheckAction decideCheck(const core::Result<std::optional<TrialRecord>>& record,
                        std::string_view candidate_sha256, bool previous_exists);

// RunTrialCheck is the rollback check for the candidate with `candidate_sha256`:
// decides under the trial lock and, when the trial is still open, renames the previous
// executable over the install path in one step, records "rolled-back", then restarts
// the agent's unit through cmd. Returns the process exit status: 0 when it did nothing
// or rolled back, 1 when it could not.
int RunTrialCheck(const core::Context& ctx, const std::string& record_path,
                  const std::string& candidate_sha256, const system::Commander& cmd,
                  core::Logger& log);

// TrialCheckMain is `kelpo-agent update-trial-check -record PATH -sha256 HEX`, with
// the log on `err`.
int TrialCheckMain(const std::vector<std::string>& args, std::ostream& err);

// RearmTrialCheck schedules the rollback check again, through cmd, when the record at
// record_path is on trial and the check's timer is not active. Returns the process
// exit status: 0, or 1 when scheduling failed.
int RearmTrialCheck(const core::Context& ctx, const std::string& record_path,
                    const system::Commander& cmd, core::Logger& log);

// TrialArmMain is `kelpo-agent update-trial-arm [-data-dir DIR]`, with the log on
// `err`; `data_dir` is the default of -data-dir.
int TrialArmMain(const std::vector<std::string>& args, const std::string& data_dir,
                 std::ostream& err);

// trialCheckArgs is the command line that schedules the check for the record at
// record_path and the candidate: systemd-run's arguments, the previous executable's
// path among them.
std::vector<std::string> trialCheckArgs(core::Duration limit, const std::string& previous,
                                        const std::string& record_path,
                                        const std::string& candidate_sha256);

}  // namespace kelpo::selfupdate

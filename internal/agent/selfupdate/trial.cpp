/*
 * Settles whether a newly installed agent executable is kept or gives way to the previous one,
 * through a JSON record that several processes share. The restarted agent classifies the record by
 * its own digest in TrialWatch::Start, and Finish later commits the update or reports a rollback.
 * Meanwhile a systemd timer runs the check from the previous executable, which is renamed back
 * over the install path if the trial is still open. Commit and check read the record again under
 * one named lock, so the first to get it decides. RearmTrialCheck schedules the check again when
 * its timer is gone.
 */
#include "internal/agent/selfupdate/trial.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/core/flags.h"
#include "internal/core/fs.h"
#include "internal/core/path_lock.h"
#include "internal/core/text.h"

namespace kelpo::selfupdate {
namespace {

// A record is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRecordBytes = 64 * 1024;
// How long a commit or a check waits for the lock, and for systemctl.
constexpr core::Duration kLockLimit = std::chrono::seconds(30);
constexpr core::Duration kSystemctlLimit = std::chrono::minutes(2);

// Upper-case digits are refused because classify and decideCheck compare digests byte for byte.
bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Applied when a record is read, not when it is written. The install path has to be absolute
// because the check is started by systemd, whose working directory is not the agent's, and renames
// a file to that path.
core::Status validate(const TrialRecord& r) {
  if (r.State != kStateOnTrial && r.State != kStateCommitted && r.State != kStateRolledBack) {
    return core::Fail(core::Errorf("unknown state {}", core::Quote(r.State)));
  }
  if (!isDigest(r.FromSHA256) || !isDigest(r.ToSHA256)) {
    return core::Fail(core::Errorf("digests are not 64 lower-case hexadecimal characters"));
  }
  if (!r.BinPath.starts_with("/")) {
    return core::Fail(core::Errorf("install path {} is not absolute", core::Quote(r.BinPath)));
  }
  if (r.Limit <= core::Duration::zero()) return core::Fail(core::Errorf("no trial limit"));
  return {};
}

// Fields read with at() are required and fail the parse when missing; those read with value() fall
// back to empty or zero, though a wrong type fails them too. A missing task_id thus gives an empty
// TaskID, and the outcome is then handed to nobody.
core::Result<TrialRecord> parse(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return core::Fail(core::Error("not a JSON object"));
  TrialRecord r;
  try {
    r.State = j.at("state").get<std::string>();
    r.TaskID = j.value("task_id", std::string());
    r.FromVersion = j.value("from_version", std::string());
    r.ToVersion = j.value("to_version", std::string());
    r.FromSHA256 = j.at("from_sha256").get<std::string>();
    r.ToSHA256 = j.at("to_sha256").get<std::string>();
    r.BinPath = j.at("bin_path").get<std::string>();
    r.StartedUnixMs = j.value("started_unix_ms", int64_t{0});
    // Stored in milliseconds: 180000 stands for three minutes.
    r.Limit = std::chrono::milliseconds(j.at("limit_ms").get<int64_t>());
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
  KELPO_RETURN_IF_ERROR(validate(r));
  return r;
}

// Waits at most kLockLimit, or less if ctx ends sooner. The lock is held as long as the caller
// keeps the returned object, so the scope of that variable is the extent of the critical section.
core::Result<core::PathLock> lockTrial(const core::Context& ctx) {
  return core::LockNamed(core::Context::WithTimeout(ctx, kLockLimit), kTrialLock);
}

// handOver passes an outcome on, unless no task is known to own it (an update run
// outside the connection client, by an operator tool).
void handOver(const HandOver& hand_over, const Outcome& outcome) {
  if (!outcome.TaskID.empty()) hand_over(outcome);
}

// lstat looks at the name itself and does not follow a symbolic link, just as rename acts on the
// name. A failure of lstat of any kind counts as missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The keys have to match those that parse reads, and the record may be read by the other of the
// two executables, so renaming one can break a trial across versions.
void TrialRecord::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("state", State);
  w.Field("task_id", TaskID);
  w.Field("from_version", FromVersion);
  w.Field("to_version", ToVersion);
  w.Field("from_sha256", FromSHA256);
  w.Field("to_sha256", ToSHA256);
  w.Field("bin_path", BinPath);
  w.Field("started_unix_ms", StartedUnixMs);
  w.Field("limit_ms", static_cast<int64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(Limit).count()));
  w.EndObject();
}

// One fixed name for each data directory, so there is one trial at a time and a new record
// replaces the last.
std::string TrialPath(const std::string& data_dir) { return data_dir + "/self-update-trial.json"; }

// Beside the installed executable, so that renaming it back stays within one directory and
// replaces the file in a single step.
std::string PreviousPath(const std::string& bin_path) { return bin_path + ".previous"; }

// Has three results: nothing when there is no file, the record when it parses and validates, and
// an error otherwise. Callers have to tell the first from the last, as an unreadable record may
// hide an open trial.
core::Result<std::optional<TrialRecord>> ReadTrial(const std::string& path) {
  auto text = core::ReadFile(path, kMaxRecordBytes);
  if (!text) {
    if (text.error().IsErrno(ENOENT)) return std::optional<TrialRecord>();
    return core::Fail(core::Wrap(text.error(), "selfupdate: trial record {}", path));
  }
  // Exactly 65536 bytes are still parsed; one more is refused.
  if (text->size() > kMaxRecordBytes) {
    return core::Fail(
        core::Errorf("selfupdate: trial record {}: larger than {} bytes", path, kMaxRecordBytes));
  }
  auto record = parse(*text);
  if (!record) return core::Fail(core::Wrap(record.error(), "selfupdate: trial record {}", path));
  return std::optional<TrialRecord>(std::move(*record));
}

// Written atomically because TrialWatch::Start and TrialPending read without the lock and must not
// see half a record. Only the owner may read or write the file.
core::Status WriteTrial(const std::string& path, const TrialRecord& record,
                        const system::Files& fs) {
  core::JsonWriter w;
  record.WriteJSON(w);
  return fs.WriteFileAtomic(path, w.Take() + "\n", 0600);
}

// Errs on the side of pending: an unreadable record counts, and so does a rollback that is not
// reported yet. Only a missing or a committed record gives false.
bool TrialPending(const std::string& data_dir) {
  auto record = ReadTrial(TrialPath(data_dir));
  return !record || (*record && (*record)->State != kStateCommitted);
}

// A missing file counts as success, so removing twice is harmless. The directory is synced because
// a record that came back after a crash would be acted on again; if that sync fails an error is
// returned although the file is gone.
core::Status RemoveTrial(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return core::Fail(core::OsError("remove", path, errno));
  }
  return core::SyncDir(core::DirName(path));
}

core::Error RolledBackError(const TrialRecord& record) {
  return core::Errorf(
      "selfupdate: rolled back to {}: the new executable did not register within {}",
      record.FromVersion, core::FormatDuration(record.Limit));
}

// Says what the running process is to the trial. For an update from digest A to B that is on
// trial, B gives kOnTrial, A gives kRolledBack and any other digest kStale. With the state
// "rolled-back", A still gives kRolledBack, but B is kStale.
Finding classify(const std::optional<TrialRecord>& record, std::string_view own) {
  if (!record || record->State == kStateCommitted) return Finding::kNone;
  // Without its own digest the process cannot tell which side it is on, so it leaves the record
  // alone and the scheduled check decides.
  if (own.empty()) return Finding::kNone;
  if (record->FromSHA256 != record->ToSHA256) {
    // Whether the check renamed the previous executable back and then crashed before
    // it wrote "rolled-back", or wrote it: this process is the previous executable.
    if (own == record->FromSHA256) return Finding::kRolledBack;
    if (own == record->ToSHA256 && record->State == kStateOnTrial) return Finding::kOnTrial;
  } else if (own == record->ToSHA256 && record->State == kStateOnTrial) {
    // A rebuild with the digest of the old one: nothing tells the two apart, and both
    // are the same bytes.
    return Finding::kOnTrial;
  }
  return Finding::kStale;
}

// Reads and classifies at start-up without committing anything, as starting does not yet prove
// that the new executable can register. The record is removed here only when it is unreadable or
// stale.
std::shared_ptr<TrialWatch> TrialWatch::Start(Options options) {
  std::shared_ptr<TrialWatch> w(new TrialWatch(std::move(options)));
  core::Logger& log = *w->options_.Logger;
  const std::string path = TrialPath(w->options_.DataDir);
  auto record = ReadTrial(path);
  // Once the record is gone a pending check finds none and does nothing, so the executable now
  // installed stays.
  if (!record) {
    log.Warn("self-update trial record unreadable; removed", {core::ErrAttr(record.error())});
    if (auto st = RemoveTrial(path); !st) {
      log.Warn("removing the self-update trial record failed", {core::ErrAttr(st.error())});
    }
    return w;
  }
  w->found_ = classify(*record, w->options_.OwnSHA256);
  w->record_ = std::move(*record);
  switch (w->found_) {
    case Finding::kNone:
      break;
    case Finding::kOnTrial:
      log.Info(
          "self-update on trial; committing once registered",
          {core::Attr("version", w->record_->ToVersion), core::Attr("limit", w->record_->Limit)});
      break;
    // The record is kept until reportRollback has handed the outcome over, so a process that ends
    // before then leaves it for the next start.
    case Finding::kRolledBack:
      log.Warn("self-update rolled back", {core::Attr("version", w->record_->FromVersion),
                                           core::Attr("target_version", w->record_->ToVersion),
                                           core::ErrAttr(RolledBackError(*w->record_))});
      break;
    case Finding::kStale:
      log.Warn("stale self-update trial record removed",
               {core::Attr("target_version", w->record_->ToVersion),
                core::Attr("sha256", w->options_.OwnSHA256)});
      if (auto st = RemoveTrial(path); !st) {
        log.Warn("removing the self-update trial record failed", {core::ErrAttr(st.error())});
      }
      break;
  }
  return w;
}

// Acts once for each watch. finished_ is set before the work, so a commit that fails is not tried
// again in this process, and the mutex makes a concurrent caller wait until the first is done.
// Without a trial or a rollback it does nothing.
void TrialWatch::Finish(const core::Context& ctx, const HandOver& hand_over) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (finished_) return;
  finished_ = true;
  if (found_ == Finding::kOnTrial) commit(ctx, hand_over);
  if (found_ == Finding::kRolledBack) reportRollback(ctx, hand_over);
}

void TrialWatch::commit(const core::Context& ctx, const HandOver& hand_over) {
  core::Logger& log = *options_.Logger;
  const std::string path = TrialPath(options_.DataDir);
  {
    // The inner block frees the lock before systemctl runs, which may take up to two minutes,
    // longer than the thirty seconds that others wait for the lock.
    auto held = lockTrial(ctx);
    if (!held) {
      log.Error("self-update commit failed", {core::ErrAttr(held.error())});
      return;
    }
    // Read again under the lock, as the copy taken at start-up may be out of date by now.
    auto record = ReadTrial(path);
    if (!record) {
      log.Error("self-update commit failed", {core::ErrAttr(record.error())});
      return;
    }
    // The check may have come first, between start-up and this Registered.
    if (classify(*record, options_.OwnSHA256) != Finding::kOnTrial) {
      log.Warn("self-update trial ended before the commit",
               {core::Attr("state", *record ? (*record)->State : "none")});
      return;
    }
    TrialRecord committed = **record;
    // Handed over before the record says committed: if the process dies in between, the next start
    // finds the trial open and hands the outcome over again. In the other order it could be lost.
    // The receiver has to cope with the same outcome arriving twice.
    handOver(hand_over, Outcome{committed.TaskID, std::string()});
    committed.State = kStateCommitted;
    if (auto st = WriteTrial(path, committed); !st) {
      // The timer is still stopped below; the next start commits again.
      log.Error("self-update commit failed", {core::ErrAttr(st.error())});
    } else {
      log.Info("self-update committed", {core::Attr("version", committed.ToVersion),
                                         core::Attr("task_id", committed.TaskID)});
    }
  }
  const auto cmd = system::OrExec(options_.Cmd);
  const core::Context limited = core::Context::WithTimeout(ctx, kSystemctlLimit);
  // Stopping the timer unloads the check, which would otherwise find the record
  // committed and exit; a timer already gone fails, harmlessly.
  if (auto st = cmd->Run(limited, [](std::string_view) {}, "systemctl",
                         {"stop", fmt::format("{}.timer", kTrialUnit)});
      !st) {
    log.Debug("stopping the rollback check's timer failed", {core::ErrAttr(st.error())});
  }
}

void TrialWatch::reportRollback(const core::Context& ctx, const HandOver& hand_over) {
  core::Logger& log = *options_.Logger;
  const std::string path = TrialPath(options_.DataDir);
  // The check renames and then writes its record under this lock. Waiting for it keeps that write
  // from bringing the record back after the removal below.
  auto held = lockTrial(ctx);
  if (!held) {
    log.Error("reporting the self-update rollback failed", {core::ErrAttr(held.error())});
    return;
  }
  // Comes before the removal for the same reason as in commit: a repeated report is better than
  // none.
  handOver(hand_over, Outcome{record_->TaskID, core::Fail(RolledBackError(*record_))});
  if (auto st = RemoveTrial(path); !st) {
    log.Warn("removing the self-update trial record failed", {core::ErrAttr(st.error())});
  }
}

// The order of the tests matters: the record is dereferenced only once it is known to exist, and
// the digest comes before the state, so a late timer of an earlier update never acts on the record
// of a newer one.
CheckAction decideCheck(const core::Result<std::optional<TrialRecord>>& record,
                        std::string_view candidate_sha256, bool previous_exists) {
  if (!record) return CheckAction::kUnreadable;
  if (!*record) return CheckAction::kNoRecord;
  const TrialRecord& r = **record;
  if (r.ToSHA256 != candidate_sha256) return CheckAction::kNotOurs;
  if (r.State != kStateOnTrial) return CheckAction::kFinished;
  return previous_exists ? CheckAction::kRollBack : CheckAction::kCannotRollBack;
}

namespace {

// rollBack decides under the trial lock and, when the trial is still open, renames the
// previous executable over the install path and records it. The record rolled back,
// or nothing when there was nothing to do; an error when the check failed.
core::Result<std::optional<TrialRecord>> rollBack(const core::Context& ctx,
                                                  const std::string& record_path,
                                                  const std::string& candidate_sha256,
                                                  core::Logger& log) {
  // Held until the function returns, so a commit cannot slip in between the decision, the rename
  // and the new record.
  auto held = lockTrial(ctx);
  if (!held) return core::Fail(held.error());
  auto record = ReadTrial(record_path);
  // Stays empty when there is no record to take the install path from, and the file is then not
  // looked for.
  std::string previous;
  if (record && *record) previous = PreviousPath((*record)->BinPath);
  switch (decideCheck(record, candidate_sha256, !previous.empty() && exists(previous))) {
    case CheckAction::kNoRecord:
      log.Info("self-update rollback check: no trial record; nothing to do");
      return std::optional<TrialRecord>();
    case CheckAction::kUnreadable:
      return core::Fail(record.error());
    case CheckAction::kNotOurs:
      log.Info("self-update rollback check: the trial record is another update's; nothing to do",
               {core::Attr("sha256", (*record)->ToSHA256)});
      return std::optional<TrialRecord>();
    case CheckAction::kFinished:
      log.Info("self-update rollback check: the trial has ended; nothing to do",
               {core::Attr("state", (*record)->State)});
      return std::optional<TrialRecord>();
    case CheckAction::kCannotRollBack:
      return core::Fail(core::Errorf(
          "selfupdate: cannot roll back: the previous executable {} is missing", previous));
    case CheckAction::kRollBack:
      break;
  }
  TrialRecord r = **record;
  // Replaces the candidate in one step and uses up the ".previous" name. The check itself runs
  // from that file, which is no obstacle, as a rename leaves the running program's file in place
  // under its new name.
  if (::rename(previous.c_str(), r.BinPath.c_str()) != 0) {
    return core::Fail(core::Wrap(core::OsError("rename", previous + " " + r.BinPath, errno),
                                 "selfupdate: roll back"));
  }
  // Only a warning, since the rename has taken effect. Returning an error here would skip the
  // restart and leave the candidate running.
  if (auto st = core::SyncDir(core::DirName(r.BinPath)); !st) {
    log.Warn("self-update rollback: the install directory could not be synced",
             {core::ErrAttr(st.error())});
  }
  r.State = kStateRolledBack;
  if (auto st = WriteTrial(record_path, r); !st) {
    // The restored process tells the rollback from its own digest all the same.
    log.Warn("self-update rollback: recording it failed", {core::ErrAttr(st.error())});
  }
  return std::optional<TrialRecord>(std::move(r));
}

}  // namespace

// Returns 0 both after a rollback and when there was nothing to do, and 1 when the check or the
// restart failed. The lock is free again once rollBack returns, so the restarted agent can take it
// to report the rollback.
int RunTrialCheck(const core::Context& ctx, const std::string& record_path,
                  const std::string& candidate_sha256, const system::Commander& cmd,
                  core::Logger& log) {
  auto rolled = rollBack(ctx, record_path, candidate_sha256, log);
  if (!rolled) {
    log.Error("self-update rollback check failed", {core::ErrAttr(rolled.error())});
    return 1;
  }
  if (!*rolled) return 0;
  const TrialRecord& r = **rolled;
  log.Warn("self-update rolled back",
           {core::Attr("version", r.FromVersion), core::Attr("target_version", r.ToVersion),
            core::Attr("limit", r.Limit)});
  // One limit of two minutes covers both commands together.
  const core::Context limited = core::Context::WithTimeout(ctx, kSystemctlLimit);
  const core::LogFunc quiet = [](std::string_view) {};
  // A unit that failed too often in a row refuses a plain restart.
  (void)cmd.Run(limited, quiet, "systemctl", {"reset-failed", "kelpo-agent"});
  // Waits for the restart, unlike a restart issued by the agent itself: this process belongs to a
  // unit of its own, survives the restart and can report its failure.
  if (auto st = cmd.Run(limited, quiet, "systemctl", {"restart", "kelpo-agent"}); !st) {
    log.Error("self-update rollback: restarting kelpo-agent failed", {core::ErrAttr(st.error())});
    return 1;
  }
  return 0;
}

int TrialCheckMain(const std::vector<std::string>& args, std::ostream& err) {
  std::string record_path;
  std::string sha256;
  core::FlagSet flags(fmt::format("kelpo-agent {}", kTrialCheckCommand), err);
  flags.String("record", &record_path, "the self-update's trial record");
  flags.String("sha256", &sha256, "the digest of the executable on trial");
  // Both flags are required and further arguments are refused. The names have to match those that
  // trialCheckArgs puts on the command line.
  if (!flags.Parse(args) || record_path.empty() || sha256.empty() || !flags.Args().empty()) {
    err << "usage: kelpo-agent " << kTrialCheckCommand << " -record PATH -sha256 HEX\n";
    return 2;
  }
  auto log = core::Logger::ForStream(core::Level::kInfo, err);
  system::Exec exec;
  return RunTrialCheck(core::Context::Background(), record_path, sha256, exec, *log);
}

// A timer made by systemd-run is transient and gone after a reboot, which would leave an open
// trial with nobody to end it. Reading without the lock is enough: if the trial ends in the
// meantime, the check finds it finished and does nothing.
int RearmTrialCheck(const core::Context& ctx, const std::string& record_path,
                    const system::Commander& cmd, core::Logger& log) {
  auto record = ReadTrial(record_path);
  // Nothing on trial is the common case at a start: nothing to say then.
  if (!record || !*record || (*record)->State != kStateOnTrial) return 0;
  const TrialRecord& r = **record;
  const core::Context limited = core::Context::WithTimeout(ctx, kSystemctlLimit);
  const core::LogFunc quiet = [](std::string_view) {};
  // Success means that the timer is still active, and a second one under the same unit name is not
  // wanted.
  if (cmd.Run(limited, quiet, "systemctl",
              {"is-active", "--quiet", fmt::format("{}.timer", kTrialUnit)})) {
    return 0;
  }
  // The full limit counts from now and not from the start of the trial, so the agent has the whole
  // time to register after a reboot.
  if (auto st = cmd.Run(limited, quiet, "systemd-run",
                        trialCheckArgs(r.Limit, PreviousPath(r.BinPath), record_path, r.ToSHA256));
      !st) {
    log.Error("scheduling the self-update rollback check failed", {core::ErrAttr(st.error())});
    return 1;
  }
  log.Warn("self-update rollback check scheduled again",
           {core::Attr("version", r.ToVersion), core::Attr("limit", r.Limit)});
  return 0;
}

// The data directory passed in is only the default, which -data-dir overrides. Wrong usage gives
// 2; otherwise the result is that of RearmTrialCheck.
int TrialArmMain(const std::vector<std::string>& args, const std::string& data_dir,
                 std::ostream& err) {
  std::string dir = data_dir;
  core::FlagSet flags(fmt::format("kelpo-agent {}", kTrialArmCommand), err);
  flags.String("data-dir", &dir, "directory for the agent's mTLS identity");
  if (!flags.Parse(args) || !flags.Args().empty()) return 2;
  auto log = core::Logger::ForStream(core::Level::kInfo, err);
  system::Exec exec;
  return RearmTrialCheck(core::Context::Background(), TrialPath(dir), exec, *log);
}

// Builds the systemd-run command line: options for the timer up to "--", then the check to run.
// The check uses the previous executable, because the one on trial may not be able to start at
// all.
std::vector<std::string> trialCheckArgs(core::Duration limit, const std::string& previous,
                                        const std::string& record_path,
                                        const std::string& candidate_sha256) {
  // Rounds up to whole seconds, with one second as the least: 1500 milliseconds become 2s, and 200
  // become 1s.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(
      std::max(limit, core::Duration(std::chrono::seconds(1))));
  // --on-active counts from the moment the timer is started. --collect unloads the unit even after
  // a failure, so its fixed name is free for the next update, and AccuracySec replaces systemd's
  // default leeway of one minute.
  return {fmt::format("--on-active={}s", seconds.count()),
          fmt::format("--unit={}", kTrialUnit),
          "--collect",
          "--quiet",
          "--timer-property=AccuracySec=1s",
          fmt::format("--description=kelpo-agent self-update rollback check"),
          "--",
          previous,
          kTrialCheckCommand,
          "-record",
          record_path,
          "-sha256",
          candidate_sha256};
}

}  // namespace kelpo::selfupdate

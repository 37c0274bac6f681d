#include "internal/agent/selfupdate/selfupdate.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "internal/agent/buildinfo/version.h"
#include "internal/agent/selfupdate/running_sha256.h"
#include "internal/agent/selfupdate/trial.h"
#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/core/path_lock.h"
#include "internal/core/text.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/sha256.h"

namespace kelpo::selfupdate {
namespace {

// For a run without a deadline (the registry always gives one).
constexpr core::Duration kRestartLimit = std::chrono::minutes(1);
constexpr char kTempPrefix[] = ".kelpo-agent-";
// How long the new executable may take to print its version.
constexpr core::Duration kVersionCheckLimit = std::chrono::seconds(10);

// The ELF class, byte order and machine of this executable, which the new one must share.
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kElfData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
constexpr uint16_t kElfMachine = buildinfo::kBuildElfMachine;

// The temporaries of the downloads running in this process; any other one beside the
// install path was left by a process that died mid-download.
std::mutex inFlightMu;
std::set<std::string> inFlight;

core::Error fail(std::string_view text) { return core::Error(fmt::format("selfupdate: {}", text)); }

// newBinary is the temporary file that receives the download beside the installed
// executable, so that the final rename stays within one file system. Its name is
// removed on every way out unless it was renamed into place. Every change to it goes
// through the task's file layer. Move-only.
class newBinary {
 public:
  // Create makes "DIR/.kelpo-agent-XXXXXX" with mode 0600; in a plan it is only
  // recorded, and has no descriptor.
  static core::Result<newBinary> Create(const system::Files& fs, const std::string& dir) {
    const std::lock_guard<std::mutex> lock(inFlightMu);
    auto file = fs.CreateTemporary(dir + "/" + kTempPrefix + "XXXXXX");
    if (!file) return core::Fail(file.error());
    inFlight.insert(file->Path);
    return newBinary(fs, std::move(file->Path), std::move(file->Fd));
  }

  newBinary(newBinary&& other) noexcept
      : fs_(other.fs_),
        path_(std::exchange(other.path_, {})),
        fd_(std::move(other.fd_)),
        written_(other.written_),
        flushed_(other.flushed_) {}
  newBinary& operator=(newBinary&&) = delete;
  newBinary(const newBinary&) = delete;
  newBinary& operator=(const newBinary&) = delete;
  ~newBinary() {
    fd_.Reset();
    if (path_.empty()) return;
    (void)fs_->Remove(path_);
    const std::lock_guard<std::mutex> lock(inFlightMu);
    inFlight.erase(path_);
  }

  const std::string& Path() const { return path_; }

  core::Status Write(std::string_view bytes) {
    // Checked before the bytes land: a server that sends without end fills no disk.
    if (bytes.size() > internal::kMaxBinaryBytes - static_cast<uint64_t>(written_)) {
      return core::Fail(core::Errorf("binary larger than {} bytes", internal::kMaxBinaryBytes));
    }
    if (head_.size() < kHeadBytes) {
      head_.append(bytes.substr(0, kHeadBytes - head_.size()));
    }
    KELPO_RETURN_IF_ERROR(core::WriteAll(fd_.Get(), bytes, path_));
    written_ += static_cast<off_t>(bytes.size());
    if (written_ - flushed_ >= kWritebackStep) {
      // Starts the disk writes of what came so far without waiting for them, so that
      // they overlap the rest of the download and Close's fsync only waits for the
      // tail. A hint: Close's fsync decides, so its failure is not an error here.
      (void)::sync_file_range(fd_.Get(), flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
    return {};
  }

  // Close flushes the bytes to the disk first: renamed into place while they still sat
  // in the page cache, a power cut could leave the installed name on an empty or
  // partial file, and the node without a working agent.
  core::Status Close() {
    if (::fsync(fd_.Get()) != 0) return core::Fail(core::OsError("fsync", path_, errno));
    if (::close(fd_.Release()) != 0) return core::Fail(core::OsError("close", path_, errno));
    return {};
  }

  // Install renames the file over target. The rename is done even when making it
  // durable fails; that failure is the second part of the answer.
  core::Result<core::Status> Install(const std::string& target) {
    KELPO_RETURN_IF_ERROR(fs_->Rename(path_, target));
    {
      const std::lock_guard<std::mutex> lock(inFlightMu);
      inFlight.erase(path_);
    }
    path_.clear();
    return core::SyncDir(core::DirName(target));
  }

  // The first bytes written, enough for the ELF header, and how many there were.
  const std::string& Head() const { return head_; }
  uint64_t Size() const { return static_cast<uint64_t>(written_); }

 private:
  static constexpr size_t kHeadBytes = sizeof(Elf64_Ehdr);

  newBinary(const system::Files& fs, std::string path, core::Fd fd)
      : fs_(&fs), path_(std::move(path)), fd_(std::move(fd)) {}

  // How much of the download may wait in the page cache before its writeback starts.
  static constexpr off_t kWritebackStep = 4 << 20;

  const system::Files* fs_;
  std::string path_;  // empty once renamed into place
  core::Fd fd_;
  off_t written_ = 0;
  off_t flushed_ = 0;  // the writeback of bytes below this has started
  std::string head_;
};

core::Status refuseOpenTrial(const std::string& record_path) {
  auto record = ReadTrial(record_path);
  if (!record) return core::Fail(record.error());
  if (*record && (*record)->State == kStateOnTrial) {
    return core::Fail(fail(fmt::format("an update to {} is still on trial", (*record)->ToVersion)));
  }
  return {};
}

// keepPrevious makes "BIN.previous" a hard link to the installed executable: linked
// under a temporary name, renamed over the old one, the directory synced, so that a
// crash leaves the last generation or this one, never none. Gives its digest, which
// in a plan (no link made) is the installed executable's.
core::Result<std::string> keepPrevious(const system::Files& fs, const std::string& bin_path,
                                       bool planned) {
  const std::string previous = PreviousPath(bin_path);
  const std::string temp =
      fmt::format("{}/{}previous-{}", core::DirName(bin_path), kTempPrefix, ::getpid());
  {
    const std::lock_guard<std::mutex> lock(inFlightMu);
    inFlight.insert(temp);
  }
  auto done = [&temp] {
    const std::lock_guard<std::mutex> lock(inFlightMu);
    inFlight.erase(temp);
  };
  auto linked = fs.ReplaceWithHardLink(bin_path, previous, temp);
  done();
  if (!linked) return core::Fail(linked.error());
  KELPO_RETURN_IF_ERROR(core::SyncDir(core::DirName(bin_path)));
  return FileSHA256(planned ? bin_path : previous);
}

// undoInstall puts the previous executable back and drops the trial, for an update
// whose check or restart could not be requested.
void undoInstall(const std::string& record_path, const std::string& bin_path,
                 const core::LogFunc& log) {
  const std::string previous = PreviousPath(bin_path);
  if (::link(previous.c_str(), (bin_path + ".restore").c_str()) != 0 ||
      ::rename((bin_path + ".restore").c_str(), bin_path.c_str()) != 0) {
    log(fmt::format("putting the previous binary back failed: {}",
                    core::OsError("rename", previous + " " + bin_path, errno).Message()));
    ::unlink((bin_path + ".restore").c_str());
    return;
  }
  (void)core::SyncDir(core::DirName(bin_path));
  log("previous binary put back");
  (void)RemoveTrial(record_path);
}

int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Result::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("target_version", TargetVersion);
  w.Field("current_version", CurrentVersion);
  w.Field("already_at_target", AlreadyAtTarget);
  if (!CurrentSHA256.empty()) w.Field("current_sha256", CurrentSHA256);
  if (!TargetSHA256.empty()) w.Field("target_sha256", TargetSHA256);
  if (!Decision.empty()) w.Field("decision", Decision);
  w.EndObject();
}

std::string internal::decide(std::string_view current_version, std::string_view target_version,
                             const core::Result<std::string>& running, std::string_view requested) {
  if (!running || running->empty()) return kDigestUnknown;
  if (core::ToLower(*running) == core::ToLower(requested)) return kAlreadyAtTarget;
  if (current_version == target_version) return kSameVersionDifferentBuild;
  return kVersionBehind;
}

core::Status internal::checkExecutable(std::string_view head, uint64_t size) {
  auto refuse = [](std::string_view why) {
    return core::Fail(core::Errorf("selfupdate: refusing new binary: {}", why));
  };
  if (size == 0) return refuse("it is empty");
  // e_type and e_machine sit at the same offsets in both classes.
  if (head.size() < sizeof(Elf32_Ehdr) || !head.starts_with(ELFMAG)) {
    return refuse("it is not an ELF executable");
  }
  const auto cls = static_cast<unsigned char>(head[EI_CLASS]);
  const auto data = static_cast<unsigned char>(head[EI_DATA]);
  uint16_t type = 0;
  uint16_t machine = 0;
  std::memcpy(&type, head.data() + offsetof(Elf64_Ehdr, e_type), sizeof type);
  std::memcpy(&machine, head.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  if (data == kElfData && type != ET_EXEC && type != ET_DYN) {
    return refuse("it is not an ELF executable");
  }
  if (cls != kElfClass || data != kElfData || machine != kElfMachine) {
    return refuse(fmt::format(
        "it is built for ELF class {}, data {}, machine {}; this agent for class {}, data {}, "
        "machine {}",
        cls, data, machine, kElfClass, kElfData, kElfMachine));
  }
  return {};
}

core::Status internal::checkRuns(const core::Context& ctx, const system::Commander& cmd,
                                 const std::string& path) {
  const core::Context limited = core::Context::WithTimeout(ctx, kVersionCheckLimit);
  // A candidate that floods its output is ended at the bound rather than followed for
  // the whole limit, and what it printed beyond the bound is never kept.
  const core::Context bounded = core::Context::WithCancel(limited);
  system::Captured out;
  bool flooded = false;
  out.Err = cmd.Run(bounded,
                    [&](std::string_view line) {
                      if (flooded) return;
                      if (out.Text.size() + line.size() + 1 > kMaxVersionOutput) {
                        flooded = true;
                        bounded.Cancel();
                        return;
                      }
                      out.Text.append(line);
                      out.Text.push_back('\n');
                    },
                    path, {"--version"});
  // In a plan the candidate is not there, and its run only recorded.
  if (!cmd.KnownAfter({path}).empty()) return {};
  if (flooded) {
    return core::Fail(
        core::Errorf("selfupdate: new binary does not run: --version printed more than {} bytes",
                     kMaxVersionOutput));
  }
  if (!out.ok()) {
    return core::Fail(core::Wrap(out.Err.error(), "selfupdate: new binary does not run"));
  }
  if (!out.Text.starts_with("kelpo-agent ")) {
    return core::Fail(core::Errorf(
        "selfupdate: new binary does not run: --version printed {}, not \"kelpo-agent VERSION\"",
        core::Quote(out.Text.substr(0, 80))));
  }
  return {};
}

void internal::removeStaleTemporaries(const std::string& dir, const core::LogFunc& log,
                                      const system::Files& fs) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return;
  const std::lock_guard<std::mutex> lock(inFlightMu);
  while (const dirent* e = ::readdir(d.get())) {
    const std::string path = dir + "/" + e->d_name;
    if (!std::string_view(e->d_name).starts_with(kTempPrefix) || inFlight.contains(path)) {
      continue;
    }
    struct stat st {};
    // One gone already has nothing to log; a directory of the name is no download.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (fs.Remove(path)) log("removed stale download " + path);
  }
}

std::string internal::shortDigest(std::string_view digest) {
  if (digest.empty()) return "digest unknown";
  return std::string(digest.substr(0, 12));
}

namespace {

const task::ParamTable kParams{
    "agent-self-update",
    "Downloads the given agent version from the server, checks it and replaces this agent.",
    task::Effect::kChanges,
    {
        {"target_version", "version", "", true, "the agent version to install"},
        {"sha256", "hex", "", true, "the SHA-256 of the new executable, 64 hex digits"},
        {"goarch", "arch", "", false,
         "the architecture the update was built for; refused unless it is this agent's"},
    }};

}  // namespace

std::string Task::Type() const { return "agent-self-update"; }

task::RunPolicy Task::Policy() const {
  return task::RunPolicy{1, std::chrono::minutes(5), core::Duration{0}, core::Duration{0}};
}

std::shared_ptr<const system::Commander> Task::cmd() const { return system::OrExec(Cmd); }

std::string Task::binPath() const { return BinPath.empty() ? kDefaultBinPath : BinPath; }

std::string Task::dataDir() const { return DataDir.empty() ? kDefaultDataDir : DataDir; }

core::Duration Task::trialLimit() const {
  return TrialLimit > core::Duration::zero() ? TrialLimit : kDefaultTrialLimit;
}

std::string Task::current() const {
  return Current ? Current() : std::string(buildinfo::kAgentVersion);
}

core::Result<std::string> Task::selfSHA() const { return SelfSHA ? SelfSHA() : RunningSHA256(); }

core::Result<std::string> Task::Run(const core::Context& ctx, const task::Params& params,
                                    const core::LogFunc& log) const {
  const std::string target(core::TrimSpace(kParams.Get(params, "target_version")));
  const std::string want = core::ToLower(core::TrimSpace(kParams.Get(params, "sha256")));
  const std::string goarch(core::TrimSpace(kParams.Get(params, "goarch")));
  if (target.empty() || want.empty()) {
    return core::Fail(fail("target_version and sha256 are required"));
  }
  if (!goarch.empty() && goarch != buildinfo::kBuildArch) {
    return core::Fail(
        fail(fmt::format("refusing self-update dispatched for goarch {}: this agent is running {}",
                         core::Quote(goarch), core::Quote(buildinfo::kBuildArch))));
  }

  const std::string current_version = current();
  const core::Result<std::string> running = selfSHA();
  const std::string running_digest = running.value_or("");
  const std::string decision = internal::decide(current_version, target, running, want);

  if (decision == internal::kAlreadyAtTarget) {
    log(fmt::format("kelpo-agent already at target {} ({}); nothing to do", target,
                    internal::shortDigest(running_digest)));
    Result result{target, current_version, true, running_digest, want, decision};
    core::JsonWriter w;
    result.WriteJSON(w);
    return w.Take();
  }

  if (!running) {
    log(fmt::format(
        "could not read this agent's own binary digest ({}); updating rather than assuming it is "
        "already at the target",
        running.error().Message()));
  }
  if (!Fetcher) return core::Fail(fail("no binary fetcher configured"));
  KELPO_RETURN_IF_ERROR(refuseOpenTrial(TrialPath(dataDir())));
  std::string announce =
      fmt::format("self-updating kelpo-agent {} ({}) \u2192 {} ({})", current_version,
                  internal::shortDigest(running_digest), target, internal::shortDigest(want));
  if (decision == internal::kSameVersionDifferentBuild) {
    announce += " \u2014 same version, different build";
  }
  log(announce);

  const std::string bin_path = binPath();
  auto runner = cmd();
  const system::Files& fs = runner->Fs();
  // A download cut short by a crash leaves its temporary, which can be as large as the
  // executable; nothing else would ever remove it.
  internal::removeStaleTemporaries(core::DirName(bin_path), log, fs);
  auto tmp = newBinary::Create(fs, core::DirName(bin_path));
  if (!tmp) return core::Fail(core::Wrap(tmp.error(), "selfupdate: create temp file"));

  // A plan downloads nothing: what comes, whether it passes the checks below and all
  // that follows them are known only after the download.
  const bool planned = !runner->KnownAfter({tmp->Path()}).empty();
  if (planned) {
    log(
        fmt::format("the download of {} to {}, its SHA-256 and executable checks: known only "
                    "after the download",
                    target, tmp->Path()));
  } else {
    crypto::SHA256Hasher hasher;
    auto fetched = Fetcher->Fetch(ctx, target, want, [&](std::string_view bytes) -> core::Status {
      KELPO_RETURN_IF_ERROR(tmp->Write(bytes));
      hasher.Update(bytes);
      return {};
    });
    if (!fetched) return core::Fail(core::Wrap(fetched.error(), "selfupdate: fetch binary"));
    if (auto st = tmp->Close(); !st) {
      return core::Fail(core::Wrap(st.error(), "selfupdate: close temp file"));
    }

    const std::string got = crypto::HexEncode(hasher.Sum());
    if (got != want) {
      log(fmt::format(
          "SHA-256 mismatch: want {}, got {} \u2014 leaving the running binary untouched", want,
          got));
      return core::Fail(fail("fetched binary SHA-256 does not match the requested digest"));
    }
    log("SHA-256 verified");

    // The digest proves the bytes are the ones the control plane meant, not that they
    // run here: an empty file, a script or another machine's build would pass it and
    // leave the service unable to start after the restart.
    KELPO_RETURN_IF_ERROR(internal::checkExecutable(tmp->Head(), tmp->Size()));
  }
  // Only root may run it until it is proven.
  if (auto st = fs.Chmod(tmp->Path(), 0700); !st) {
    return core::Fail(core::Wrap(st.error(), "selfupdate: chmod new binary"));
  }
  // In place beside the install path, so that the loader resolves its libraries as it
  // will after the restart.
  KELPO_RETURN_IF_ERROR(internal::checkRuns(ctx, *runner, tmp->Path()));
  // One installing update at a time: a second one waits here and then finds the
  // first one's trial.
  auto held = cmd()->Fs().LockNamed(ctx, kTrialLock);
  if (!held) return core::Fail(core::Wrap(held.error(), "selfupdate: lock"));
  const std::string record_path = TrialPath(dataDir());
  KELPO_RETURN_IF_ERROR(refuseOpenTrial(record_path));
  auto from_sha = keepPrevious(fs, bin_path, planned);
  if (!from_sha)
    return core::Fail(core::Wrap(from_sha.error(), "selfupdate: keep previous binary"));
  log(fmt::format("previous binary kept as {}", PreviousPath(bin_path)));
  const TrialRecord record{
      kStateOnTrial, task::CurrentTaskID(), current_version, target, *from_sha, want,
      bin_path,      unixMsNow(),           trialLimit()};
  if (auto st = WriteTrial(record_path, record, fs); !st) {
    return core::Fail(core::Wrap(st.error(), "selfupdate: record trial"));
  }
  if (auto st = fs.Chmod(tmp->Path(), 0755); !st) {
    (void)RemoveTrial(record_path);
    return core::Fail(core::Wrap(st.error(), "selfupdate: chmod new binary"));
  }
  auto installed = tmp->Install(bin_path);
  if (!installed) {
    (void)RemoveTrial(record_path);
    return core::Fail(core::Wrap(installed.error(), "selfupdate: replace binary"));
  }
  if (!*installed) {
    // The new file is in place: failing now would skip the restart and leave the node
    // on an old process beside a new executable. A crash before the directory reaches
    // the disk at worst brings the old executable back.
    log(fmt::format("new binary in place, but its directory could not be synced: {}",
                    installed->error().Message()));
  }

  // The restart stops this agent, and with it this task, so the requests below run
  // under the task's deadline alone: the stop must not kill them and report them as
  // failed.
  const core::Context detached =
      ctx.Deadline() ? core::Context::WithDeadline(core::Context::Background(), *ctx.Deadline())
                     : core::Context::WithTimeout(core::Context::Background(), kRestartLimit);
  // Whatever the new executable does (crash at start, hang, exit 2, never connect),
  // systemd runs the previous one after the limit to check that the trial ended.
  // A timer left by an earlier trial would make the name taken; it can only be stale.
  (void)runner->Run(detached, system::discard, "systemctl",
                    {"stop", fmt::format("{}.timer", kTrialUnit)});
  if (auto st =
          runner->Run(detached, log, "systemd-run",
                      trialCheckArgs(record.Limit, PreviousPath(bin_path), record_path, want));
      !st) {
    undoInstall(record_path, bin_path, log);
    return core::Fail(core::Wrap(st.error(), "selfupdate: schedule rollback check"));
  }
  log(fmt::format("rollback check scheduled in {}", core::FormatDuration(record.Limit)));
  log("new binary installed; restarting kelpo-agent");

  // --no-block: waiting for the restart would be waiting for this agent's own end.
  if (auto st = runner->Run(detached, log, "systemctl", {"restart", "--no-block", "kelpo-agent"});
      !st) {
    (void)runner->Run(detached, system::discard, "systemctl",
                      {"stop", fmt::format("{}.timer", kTrialUnit)});
    undoInstall(record_path, bin_path, log);
    return core::Fail(core::Wrap(st.error(), "selfupdate: restart kelpo-agent"));
  }
  if (planned) {
    Result result{target, current_version, false, running_digest, want, decision};
    core::JsonWriter w;
    result.WriteJSON(w);
    return w.Take();
  }
  return core::Fail(task::ErrResultDeferred(
      fmt::format("the new executable reports the update to {} once it has registered", target)));
}

}  // namespace kelpo::selfupdate

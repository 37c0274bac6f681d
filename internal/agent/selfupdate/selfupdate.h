// The agent-self-update task: replaces the agent's own executable with the one the
// control plane serves for a version and digest, verified before it touches the
// installed file, swapped in atomically and durably, then restarts the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/selfupdate/fetcher.h"
#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::selfupdate {

inline constexpr char kDefaultBinPath[] = "/usr/local/bin/kelpo-agent";
inline constexpr char kDefaultDataDir[] = "/var/lib/kelpo-agent";
inline constexpr core::Duration kDefaultTrialLimit = std::chrono::minutes(3);

// Result is the result document of a run that found nothing to do.
struct Result {
  std::string TargetVersion;
  std::string CurrentVersion;
  bool AlreadyAtTarget = false;
  std::string CurrentSHA256;  // left out when empty
  std::string TargetSHA256;   // left out when empty
  std::string Decision;       // left out when empty

  void WriteJSON(core::JsonWriter& w) const;
};

// Task is the agent-self-update handler. Parameters: "target_version" and "sha256"
// (required, trimmed; the digest lower-cased), "goarch" (optional, trimmed). One
// attempt of at most five minutes. An update that installs keeps the old executable
// as "BIN.previous", records the trial in the data directory, schedules the rollback
// check with systemd and restarts the service; it then returns task::ResultDeferred,
// since only the next process knows the outcome (trial.h).
class Task : public task::Task, public task::Policied {
 public:
  std::string Type() const override;
  task::RunPolicy Policy() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // BinPath, or "/usr/local/bin/kelpo-agent".
  std::string binPath() const;
  // Current(), or the agent version.
  std::string current() const;
  // SelfSHA(), or RunningSHA256(), afresh on every call.
  core::Result<std::string> selfSHA() const;
  // DataDir, or "/var/lib/kelpo-agent": where the trial record is kept.
  std::string dataDir() const;
  // TrialLimit when positive, or three minutes.
  core::Duration trialLimit() const;

  std::shared_ptr<const system::Commander> Cmd;
  // Empty: the task fails before it downloads anything.
  std::shared_ptr<const selfupdate::Fetcher> Fetcher;
  std::string BinPath;
  std::function<std::string()> Current;
  std::function<core::Result<std::string>()> SelfSHA;
  std::string DataDir;
  core::Duration TrialLimit{};
};

namespace internal {

// The four decisions; only kAlreadyAtTarget installs nothing.
inline constexpr char kDigestUnknown[] = "digest-unknown";
inline constexpr char kAlreadyAtTarget[] = "already-at-target";
inline constexpr char kSameVersionDifferentBuild[] = "same-version-different-build";
inline constexpr char kVersionBehind[] = "version-behind";

// decide classifies a request from the running digest (a failure or an empty digest
// is "digest-unknown"), compared with the requested one ignoring case, then from the
// versions, compared exactly.
std::string decide(std::string_view current_version, std::string_view target_version,
                   const core::Result<std::string>& running, std::string_view requested);

// The largest executable a download may deliver; more fails the download at once.
inline constexpr uint64_t kMaxBinaryBytes = uint64_t{256} << 20;

// checkExecutable refuses, with "selfupdate: refusing new binary: WHY", a download of
// `size` bytes whose first bytes `head` are not an ELF executable of this agent's
// class, byte order and machine.
[[nodiscard]] core::Status checkExecutable(std::string_view head, uint64_t size);

// The most output of the --version check that is kept; a candidate that prints more is
// ended.
inline constexpr size_t kMaxVersionOutput = 4096;

// checkRuns runs the executable at path with --version through cmd, for at most a few
// seconds, and requires exit status 0 and output beginning with "kelpo-agent ", of at
// most kMaxVersionOutput bytes. Errors begin "selfupdate: new binary does not run: ".
[[nodiscard]] core::Status checkRuns(const core::Context& ctx, const system::Commander& cmd,
                                     const std::string& path);

// removeStaleTemporaries removes, through fs, the ".kelpo-agent-*" files in dir that
// no download of this process is writing, logging each.
void removeStaleTemporaries(const std::string& dir, const core::LogFunc& log,
                            const system::Files& fs = system::SystemFiles());

// shortDigest is a digest for log lines: its first 12 characters, or "digest unknown"
// for the empty digest.
std::string shortDigest(std::string_view digest);

}  // namespace internal

}  // namespace kelpo::selfupdate

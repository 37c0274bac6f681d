// The agent's settings: read from KELPO_AGENT_* environment variables, then
// overridden by command-line flags, and the process logger built from the level.
// There is no configuration file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/flags.h"
#include "internal/core/logger.h"

namespace kelpo::config {

// The heartbeat period when none is configured, and what the connection client uses
// for a zero or negative one.
inline constexpr core::Duration kDefaultHeartbeatInterval = std::chrono::seconds(15);
// How long one collection of one state domain may take.
inline constexpr core::Duration kDefaultStateCollectTimeout = std::chrono::minutes(2);

// Unusable is an environment value that FromEnv could not take (a malformed duration);
// its field keeps the default, and start-up logs it once the logger exists.
struct Unusable {
  std::string Variable;
  std::string Value;
  std::string Why;
};
// The largest message the agent sends when none is configured, and what the
// connection client uses for zero or less: the limit every gRPC server starts with.
inline constexpr int64_t kDefaultMaxMessageSize = int64_t{4} << 20;

// How long a self-updated executable has to register before the previous one is put
// back, when none is configured, and in place of a zero or negative one.
inline constexpr core::Duration kDefaultUpdateTrial = std::chrono::minutes(3);

// Config is created once at start-up and not changed after the flags are parsed.
// Values are kept as given: no trimming, validation or case folding here.
struct Config {
  std::string DataDir;
  std::string EnrollURL;
  std::string GRPCAddr;
  std::string ServerName;
  std::string PairingToken;
  std::string PairingTokenFile;
  core::Duration HeartbeatInterval{};
  std::string LogLevel;
  // Extra PEM CA certificates trusted, besides the system's, for the enrollment
  // endpoint only.
  std::string EnrollCAFile;
  // Deadline of each state domain's collection; zero or less means the state manager's
  // default.
  core::Duration StateCollectTimeout{};
  // The environment values that were not taken.
  std::vector<Unusable> Ignored;
  // Bytes; no message larger than this is sent (zero or less: the default).
  int64_t MaxMessageSize = 0;
  // The spread of each reconnect pause, from 0 to 1, and how long a connection must
  // stay registered for the pauses to start again from 1 second (0: never).
  double ReconnectJitter = 0;
  core::Duration ReconnectResetAfter{};
  // How long a self-updated executable has to register with the server before the
  // previous executable is put back (KELPO_AGENT_UPDATE_TRIAL, a duration; a value
  // that does not parse leaves the default).
  core::Duration UpdateTrial{};

  // BindFlags registers one flag per field; each writes straight into its field, and
  // the field's current value is the default the usage text shows. The Config must
  // stay at its address until the flag set has parsed.
  void BindFlags(core::FlagSet& flags);
};

// Lookup gives an environment variable's value, or the empty text when it is unset.
using Lookup = std::function<std::string(std::string_view name)>;

// FromEnv fills a Config from the environment; an unset or empty variable leaves the
// field at its default, and so does a number or duration that does not parse (noted
// in Ignored) rather than stop the agent.
Config FromEnv(const Lookup& lookup);

// ProcessEnv looks variables up in this process's environment.
Lookup ProcessEnv();

// newLogger builds the process logger writing to `out`; the level word is matched
// case-insensitively ("debug", "warn", "error"), anything else gives INFO.
std::shared_ptr<core::Logger> newLogger(std::string_view level, std::ostream& out);

}  // namespace kelpo::config

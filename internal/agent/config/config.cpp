#include "internal/agent/config/config.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/core/text.h"

namespace kelpo::config {
namespace {

// The member pointer lets one loop fill all the text settings; a new one needs a row here and a
// flag in BindFlags.
struct EnvField {
  const char* variable;
  std::string Config::*field;
  const char* fallback;
};

// In the order the variables are read.
constexpr EnvField kEnvFields[] = {
    {"KELPO_AGENT_DATA_DIR", &Config::DataDir, "/var/lib/kelpo-agent"},
    {"KELPO_AGENT_ENROLL_URL", &Config::EnrollURL, "https://127.0.0.1:8443/api/v1/agent/enroll"},
    {"KELPO_AGENT_GRPC_ADDR", &Config::GRPCAddr, "127.0.0.1:9443"},
    {"KELPO_AGENT_SERVER_NAME", &Config::ServerName, "localhost"},
    {"KELPO_AGENT_PAIRING_TOKEN", &Config::PairingToken, ""},
    {"KELPO_AGENT_PAIRING_TOKEN_FILE", &Config::PairingTokenFile, ""},
    {"KELPO_AGENT_LOG_LEVEL", &Config::LogLevel, "info"},
    {"KELPO_AGENT_ENROLL_CA_FILE", &Config::EnrollCAFile, ""},
};

// durationFromEnv reads a duration variable: unset or empty gives the fallback, and so
// does a value that does not parse, which is added to `ignored` for start-up to log.
core::Duration durationFromEnv(const Lookup& lookup, const char* variable, core::Duration fallback,
                               std::vector<Unusable>& ignored) {
  std::string value = lookup(variable);
  if (value.empty()) return fallback;
  auto d = core::ParseDuration(value);
  if (d) return *d;
  ignored.push_back({variable, std::move(value), d.error().Message()});
  return fallback;
}

// A fraction from 0 to 1.
constexpr double kJitterMin = 0;
constexpr double kJitterMax = 1;

}  // namespace

Config FromEnv(const Lookup& lookup) {
  Config cfg;
  cfg.HeartbeatInterval = kDefaultHeartbeatInterval;
  for (const EnvField& f : kEnvFields) {
    std::string value = lookup(f.variable);
    cfg.*f.field = value.empty() ? std::string(f.fallback) : std::move(value);
  }
  cfg.StateCollectTimeout = durationFromEnv(lookup, "KELPO_AGENT_STATE_COLLECT_TIMEOUT",
                                            kDefaultStateCollectTimeout, cfg.Ignored);
  // A value that is no whole number is not refused here, like every other: it leaves
  // the default, and start-up says so.
  cfg.MaxMessageSize = kDefaultMaxMessageSize;
  constexpr char kMaxMessageSize[] = "KELPO_AGENT_MAX_MESSAGE_SIZE";
  if (std::string size = lookup(kMaxMessageSize); !size.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
    if (ec == std::errc() && end == size.data() + size.size()) {
      cfg.MaxMessageSize = n;
    } else {
      cfg.Ignored.push_back({kMaxMessageSize, std::move(size), "not a whole number of bytes"});
    }
  }
  if (std::string v = lookup("KELPO_AGENT_RECONNECT_JITTER"); !v.empty()) {
    if (auto j = core::ParseFloat(v, kJitterMin, kJitterMax)) {
      cfg.ReconnectJitter = *j;
    } else {
      std::string why = fmt::format("invalid value {}: {}", core::Quote(v), j.error());
      cfg.Ignored.push_back({"KELPO_AGENT_RECONNECT_JITTER", std::move(v), std::move(why)});
    }
  }
  cfg.ReconnectResetAfter =
      durationFromEnv(lookup, "KELPO_AGENT_RECONNECT_RESET_AFTER", core::Duration{}, cfg.Ignored);
  cfg.UpdateTrial =
      durationFromEnv(lookup, "KELPO_AGENT_UPDATE_TRIAL", kDefaultUpdateTrial, cfg.Ignored);
  return cfg;
}

Lookup ProcessEnv() {
  return [](std::string_view name) {
    // A string_view need not end in a NUL, so it is copied into a string before getenv reads it.
    const char* value = std::getenv(std::string(name).c_str());
    // getenv returns null for an unset variable, and a std::string must not be built from a null
    // pointer.
    return value == nullptr ? std::string() : std::string(value);
  };
}

void Config::BindFlags(core::FlagSet& flags) {
  flags.String("data-dir", &DataDir, "directory for the agent's mTLS identity");
  flags.String("enroll-url", &EnrollURL, "server enrollment endpoint (panel HTTPS)");
  flags.String("grpc-addr", &GRPCAddr, "server mTLS gRPC address");
  flags.String("server-name", &ServerName, "TLS server name for certificate verification");
  flags.SecretString("pairing-token", &PairingToken, "one-time pairing token (first run)");
  flags.String("pairing-token-file", &PairingTokenFile,
               "file to read the pairing token from when not set directly");
  flags.Duration("heartbeat-interval", &HeartbeatInterval, "heartbeat period");
  flags.String("log-level", &LogLevel, "log level: debug, info, warn, error");
  flags.String("enroll-ca-file", &EnrollCAFile,
               "additional PEM CA certificates trusted for the enrollment endpoint");
  flags.Duration("state-collect-timeout", &StateCollectTimeout,
                 "deadline of each state domain's collection");
  flags.Int64("max-message-size", &MaxMessageSize,
              "largest message sent to the server, in bytes (0: the default)");
  flags.Float("reconnect-jitter", &ReconnectJitter,
              "spread of each reconnect pause, a fraction from 0 to 1", kJitterMin, kJitterMax);
  flags.Duration("reconnect-reset-after", &ReconnectResetAfter,
                 "a connection registered this long starts the reconnect pauses again from 1s "
                 "(0: never)");
  flags.Duration("update-trial", &UpdateTrial,
                 "time a self-updated executable has to register before the previous one is "
                 "put back");
}

std::shared_ptr<core::Logger> newLogger(std::string_view level, std::ostream& out) {
  return core::Logger::ForStream(core::ParseLevel(level), out);
}

}  // namespace kelpo::config

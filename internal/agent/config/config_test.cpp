// Settings from the environment and flags, their precedence, and the level words.
#include "internal/agent/config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelpo::config {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

Lookup LookupIn(const Env& env) {
  return [env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// Parsed runs the start-up order: environment, then flags bound and parsed.
struct Parsed {
  std::ostringstream output;
  Config cfg;
  bool ok = false;
  Parsed(const Env& env, const std::vector<std::string>& args) : cfg(FromEnv(LookupIn(env))) {
    core::FlagSet flags("kelpo-agent", output);
    cfg.BindFlags(flags);
    ok = flags.Parse(args).has_value();
  }
};

TEST(ConfigTest, DefaultsWithNoEnvironment) {
  Parsed p({}, {});
  ASSERT_TRUE(p.ok) << p.output.str();
  EXPECT_EQ(p.cfg.DataDir, "/var/lib/kelpo-agent");
  EXPECT_EQ(p.cfg.EnrollURL, "https://127.0.0.1:8443/api/v1/agent/enroll");
  EXPECT_EQ(p.cfg.GRPCAddr, "127.0.0.1:9443");
  EXPECT_EQ(p.cfg.ServerName, "localhost");
  EXPECT_EQ(p.cfg.PairingToken, "");
  EXPECT_EQ(p.cfg.PairingTokenFile, "");
  EXPECT_EQ(p.cfg.HeartbeatInterval, std::chrono::seconds(15));
  EXPECT_EQ(p.cfg.LogLevel, "info");
  EXPECT_EQ(p.cfg.EnrollCAFile, "");
  EXPECT_EQ(p.cfg.UpdateTrial, std::chrono::minutes(3));
}

TEST(ConfigTest, UpdateTrialFromFlagThenEnvironmentThenDefault) {
  using std::chrono::seconds;
  struct Case {
    Env env;
    std::vector<std::string> args;
    core::Duration want;
  };
  const Case cases[] = {
      {{}, {}, std::chrono::minutes(3)},
      {{{"KELPO_AGENT_UPDATE_TRIAL", "20s"}}, {}, seconds(20)},
      {{{"KELPO_AGENT_UPDATE_TRIAL", "1m30s"}}, {"-update-trial", "45s"}, seconds(45)},
      {{{"KELPO_AGENT_UPDATE_TRIAL", ""}}, {}, std::chrono::minutes(3)},
      // Nothing may reject an environment value; the default stands instead.
      {{{"KELPO_AGENT_UPDATE_TRIAL", "soon"}}, {}, std::chrono::minutes(3)},
  };
  for (const Case& c : cases) {
    Parsed p(c.env, c.args);
    ASSERT_TRUE(p.ok) << p.output.str();
    EXPECT_EQ(p.cfg.UpdateTrial, c.want) << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(ConfigTest, FlagThenNonEmptyEnvironmentThenDefault) {
  struct Field {
    const char* flag;
    const char* env;
    std::string Config::*member;
    const char* fallback;
  };
  const Field fields[] = {
      {"data-dir", "KELPO_AGENT_DATA_DIR", &Config::DataDir, "/var/lib/kelpo-agent"},
      {"enroll-url", "KELPO_AGENT_ENROLL_URL", &Config::EnrollURL,
       "https://127.0.0.1:8443/api/v1/agent/enroll"},
      {"grpc-addr", "KELPO_AGENT_GRPC_ADDR", &Config::GRPCAddr, "127.0.0.1:9443"},
      {"server-name", "KELPO_AGENT_SERVER_NAME", &Config::ServerName, "localhost"},
      {"pairing-token", "KELPO_AGENT_PAIRING_TOKEN", &Config::PairingToken, ""},
      {"pairing-token-file", "KELPO_AGENT_PAIRING_TOKEN_FILE", &Config::PairingTokenFile, ""},
      {"log-level", "KELPO_AGENT_LOG_LEVEL", &Config::LogLevel, "info"},
      {"enroll-ca-file", "KELPO_AGENT_ENROLL_CA_FILE", &Config::EnrollCAFile, ""},
  };
  struct Scenario {
    const char* name;
    std::optional<std::string> env;   // nothing: unset
    std::optional<std::string> flag;  // nothing: not given
    std::optional<std::string> want;  // nothing: the field's default
  };
  const Scenario scenarios[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"environment", " from env\n", std::nullopt, " from env\n"},
      {"empty environment", "", std::nullopt, std::nullopt},
      {"flag", std::nullopt, "from-flag", "from-flag"},
      {"flag over environment", "from-env", "from-flag", "from-flag"},
      {"empty flag over environment", "from-env", "", ""},
      {"empty flag over default", std::nullopt, "", ""},
  };
  for (const Field& f : fields) {
    for (const Scenario& s : scenarios) {
      Env env;
      if (s.env) env[f.env] = *s.env;
      std::vector<std::string> args;
      if (s.flag) args = {std::string("-") + f.flag, *s.flag};
      Parsed p(env, args);
      ASSERT_TRUE(p.ok) << f.flag << ", " << s.name << ": " << p.output.str();
      EXPECT_EQ(p.cfg.*f.member, s.want.value_or(f.fallback)) << f.flag << ", " << s.name;
    }
  }
}

TEST(ConfigTest, HeartbeatIntervalComesOnlyFromItsFlag) {
  struct Case {
    std::vector<std::string> args;
    core::Duration want;
  };
  const Case cases[] = {
      {{}, std::chrono::seconds(15)},
      {{"--heartbeat-interval=1m30s"}, std::chrono::seconds(90)},
      {{"-heartbeat-interval", "0"}, core::Duration::zero()},
      {{"-heartbeat-interval", "500ms"}, std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    Parsed p({{"KELPO_AGENT_HEARTBEAT_INTERVAL", "1h"}}, c.args);
    ASSERT_TRUE(p.ok) << p.output.str();
    EXPECT_EQ(p.cfg.HeartbeatInterval, c.want);
  }
  Parsed bad({}, {"-heartbeat-interval", "15"});
  EXPECT_FALSE(bad.ok);
}

TEST(ConfigTest, UsageShowsTheEnvironmentAsDefaults) {
  Env env = {{"KELPO_AGENT_GRPC_ADDR", "10.1.2.3:9443"},
             {"KELPO_AGENT_DATA_DIR", "/srv/agent"},
             {"KELPO_AGENT_PAIRING_TOKEN", "tok-secret-123"}};
  Parsed p(env, {"-h"});
  EXPECT_FALSE(p.ok);
  std::string usage = p.output.str();
  EXPECT_EQ(usage.rfind("Usage of kelpo-agent:\n", 0), 0u) << usage;
  const char* expected[] = {
      "  -data-dir string\n    \tdirectory for the agent's mTLS identity (default "
      "\"/srv/agent\")\n",
      "  -grpc-addr string\n    \tserver mTLS gRPC address (default \"10.1.2.3:9443\")\n",
      "  -server-name string\n    \tTLS server name for certificate verification "
      "(default \"localhost\")\n",
      "  -heartbeat-interval duration\n    \theartbeat period (default 15s)\n",
      "  -log-level string\n    \tlog level: debug, info, warn, error (default \"info\")\n",
      "  -enroll-ca-file string\n    \tadditional PEM CA certificates trusted for the "
      "enrollment endpoint\n",
      "  -pairing-token-file string\n    \tfile to read the pairing token from when not set "
      "directly\n",
      "  -enroll-url string\n    \tserver enrollment endpoint (panel HTTPS) (default "
      "\"https://127.0.0.1:8443/api/v1/agent/enroll\")\n",
      "  -pairing-token string\n    \tone-time pairing token (first run) (default set, not "
      "shown)\n",
  };
  for (const char* line : expected) {
    EXPECT_NE(usage.find(line), std::string::npos) << "missing:\n" << line << "in:\n" << usage;
  }
  EXPECT_EQ(usage.find("tok-secret-123"), std::string::npos) << usage;
}

TEST(ConfigTest, LevelWords) {
  struct Case {
    std::string word;
    bool debug;  // DEBUG records kept
    bool info;   // INFO records kept
    bool warn;   // WARN records kept
  };
  const Case cases[] = {
      {"debug", true, true, true},    {"DEBUG", true, true, true},   {"info", false, true, true},
      {"warn", false, false, true},   {"WARN", false, false, true},  {"error", false, false, false},
      {"warning", false, true, true}, {" debug", false, true, true}, {"err", false, true, true},
      {"trace", false, true, true},   {"", false, true, true},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    auto log = newLogger(c.word, out);
    log->Debug("d");
    log->Info("i");
    log->Warn("w");
    log->Error("e");
    std::string text = out.str();
    EXPECT_EQ(text.find("level=DEBUG msg=d\n") != std::string::npos, c.debug) << c.word;
    EXPECT_EQ(text.find("level=INFO msg=i\n") != std::string::npos, c.info) << c.word;
    EXPECT_EQ(text.find("level=WARN msg=w\n") != std::string::npos, c.warn) << c.word;
    EXPECT_NE(text.find("level=ERROR msg=e\n"), std::string::npos) << c.word;
  }
}

}  // namespace
}  // namespace kelpo::config

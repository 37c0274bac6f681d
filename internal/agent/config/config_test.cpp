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

// The lambda captures its own copy of the map, so the Lookup stays valid after `env` is gone. A
// missing name gives the empty text, which makes an unset variable and one set to "" look the same
// to FromEnv. The transparent std::less<> lets find take the string_view directly.
Lookup LookupIn(const Env& env) {
  return [env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// Parsed runs the start-up order: environment, then flags bound and parsed.
struct Parsed {
  // Collects what the flag set prints, so a test can still read usage and error text after the
  // flag set, a local of the constructor, is gone.
  std::ostringstream output;
  Config cfg;
  bool ok = false;
  // The environment has to fill cfg before BindFlags runs, because each flag takes the field's
  // current value as its default. The flags write into this member, so its address holds until
  // Parse returns. A refused argument does not throw; it only leaves `ok` false.
  Parsed(const Env& env, const std::vector<std::string>& args) : cfg(FromEnv(LookupIn(env))) {
    core::FlagSet flags("kelpo-agent", output);
    cfg.BindFlags(flags);
    ok = flags.Parse(args).has_value();
  }
};

// The flags are bound and parsed here too, with no arguments, so this also proves that binding
// alone leaves each checked field at its default.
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
  EXPECT_EQ(p.cfg.StateCollectTimeout, std::chrono::minutes(2));
  // A variable that is unset is not an unusable one: Ignored is for values that were present and
  // could not be taken.
  EXPECT_TRUE(p.cfg.Ignored.empty());
  EXPECT_EQ(p.cfg.MaxMessageSize, 4 << 20);
  EXPECT_EQ(p.cfg.UpdateTrial, std::chrono::minutes(3));
}

TEST(ConfigTest, UpdateTrialFromFlagThenEnvironmentThenDefault) {
  using std::chrono::seconds;
  struct Case {
    Env env;
    std::vector<std::string> args;
    core::Duration want;
  };
  // In the third row the environment alone would give 90 s, so a result of 45 s can only come from
  // the flag.
  const Case cases[] = {
      {{}, {}, std::chrono::minutes(3)},
      {{{"KELPO_AGENT_UPDATE_TRIAL", "20s"}}, {}, seconds(20)},
      {{{"KELPO_AGENT_UPDATE_TRIAL", "1m30s"}}, {"-update-trial", "45s"}, seconds(45)},
      {{{"KELPO_AGENT_UPDATE_TRIAL", ""}}, {}, std::chrono::minutes(3)},
      // Nothing may reject an environment value; the default stands instead, and
      // start-up names the value.
      {{{"KELPO_AGENT_UPDATE_TRIAL", "soon"}}, {}, std::chrono::minutes(3)},
  };
  for (const Case& c : cases) {
    Parsed p(c.env, c.args);
    ASSERT_TRUE(p.ok) << p.output.str();
    // The last argument labels a failure; the empty check matters because back() on an empty
    // vector is undefined.
    EXPECT_EQ(p.cfg.UpdateTrial, c.want) << (c.args.empty() ? "" : c.args.back());
    // The empty check has to come first, as begin() of an empty map must not be dereferenced.
    // "soon" is the one value in the table that does not parse.
    const bool unusable = !c.env.empty() && c.env.begin()->second == "soon";
    // ASSERT rather than EXPECT, because the lines below index element 0 and must not run when the
    // list is empty.
    ASSERT_EQ(p.cfg.Ignored.size(), unusable ? 1u : 0u);
    if (unusable) {
      EXPECT_EQ(p.cfg.Ignored[0].Variable, "KELPO_AGENT_UPDATE_TRIAL");
      EXPECT_EQ(p.cfg.Ignored[0].Value, "soon");
    }
  }
}

// Runs 8 text fields through 7 scenarios, 56 combinations, so a flag or variable wired to the
// wrong field shows up under its own name.
TEST(ConfigTest, FlagThenNonEmptyEnvironmentThenDefault) {
  struct Field {
    const char* flag;
    const char* env;
    // A pointer to member lets one loop read whichever field the row names, through
    // `p.cfg.*f.member`.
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
  // The space and newline in " from env\n" must survive, since values are kept as given. An empty
  // variable counts as unset and yields the default, but an empty flag is a real choice: with
  // "from-env" in the environment and "" on the command line the result is "".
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
      // With no value the variable is left out of the map altogether, so "neither" tests a missing
      // entry and "empty environment" a present but empty one.
      if (s.env) env[f.env] = *s.env;
      std::vector<std::string> args;
      // The value is passed as an argument of its own, so even an empty text reaches the flag as
      // its value.
      if (s.flag) args = {std::string("-") + f.flag, *s.flag};
      Parsed p(env, args);
      ASSERT_TRUE(p.ok) << f.flag << ", " << s.name << ": " << p.output.str();
      // An absent `want` means the field's own default, which is different from a `want` of "",
      // where the field must end up empty even if its default is not.
      EXPECT_EQ(p.cfg.*f.member, s.want.value_or(f.fallback)) << f.flag << ", " << s.name;
    }
  }
}

TEST(ConfigTest, HeartbeatIntervalComesOnlyFromItsFlag) {
  struct Case {
    std::vector<std::string> args;
    core::Duration want;
  };
  // Both spellings are covered, "--name=value" and "-name value". A plain "0" is accepted without
  // a unit and stays zero in the Config; replacing it with the default is left to the connection
  // client.
  const Case cases[] = {
      {{}, std::chrono::seconds(15)},
      {{"--heartbeat-interval=1m30s"}, std::chrono::seconds(90)},
      {{"-heartbeat-interval", "0"}, core::Duration::zero()},
      {{"-heartbeat-interval", "500ms"}, std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    // The variable is set to an hour in every case and no case expects an hour, so a FromEnv that
    // began to read it would fail the first row, which wants 15 s.
    Parsed p({{"KELPO_AGENT_HEARTBEAT_INTERVAL", "1h"}}, c.args);
    ASSERT_TRUE(p.ok) << p.output.str();
    EXPECT_EQ(p.cfg.HeartbeatInterval, c.want);
  }
  // Zero is the only number tested that may go without a unit; "15" is refused, and for a flag
  // that fails the whole parse.
  Parsed bad({}, {"-heartbeat-interval", "15"});
  EXPECT_FALSE(bad.ok);
}

TEST(ConfigTest, StateCollectTimeoutFromFlagThenEnvironmentThenDefault) {
  struct Case {
    const char* env;  // KELPO_AGENT_STATE_COLLECT_TIMEOUT; empty means unset
    std::vector<std::string> args;
    core::Duration want;
    bool ignored;  // the environment value was not taken
  };
  // In the last row the flag decides the value, 3 s, yet the bad "15" is still reported: FromEnv
  // has noted it in Ignored before the flags are parsed, and a later flag does not remove the
  // note.
  const Case cases[] = {
      {"", {}, std::chrono::minutes(2), false},
      {"90s", {}, std::chrono::seconds(90), false},
      {"90s", {"-state-collect-timeout", "5s"}, std::chrono::seconds(5), false},
      {"", {"--state-collect-timeout=1m30s"}, std::chrono::seconds(90), false},
      // A malformed environment value is not a reason to refuse to start; a malformed
      // flag is, as for every flag.
      {"soon", {}, std::chrono::minutes(2), true},
      {"15", {"-state-collect-timeout", "3s"}, std::chrono::seconds(3), true},
  };
  for (const Case& c : cases) {
    // Adds the environment value and the last argument to the message of any assertion that fails
    // in this round of the loop.
    SCOPED_TRACE(std::string(c.env) + " " + (c.args.empty() ? "" : c.args.back()));
    Env env;
    if (*c.env != '\0') env["KELPO_AGENT_STATE_COLLECT_TIMEOUT"] = c.env;
    Parsed p(env, c.args);
    ASSERT_TRUE(p.ok) << p.output.str();
    EXPECT_EQ(p.cfg.StateCollectTimeout, c.want);
    ASSERT_EQ(p.cfg.Ignored.size(), c.ignored ? 1u : 0u);
    if (c.ignored) {
      EXPECT_EQ(p.cfg.Ignored[0].Variable, "KELPO_AGENT_STATE_COLLECT_TIMEOUT");
      EXPECT_EQ(p.cfg.Ignored[0].Value, c.env);
      EXPECT_FALSE(p.cfg.Ignored[0].Why.empty());
    }
  }
  // The same word that the environment merely has noted makes the parse fail when it is given as a
  // flag.
  Parsed bad({}, {"-state-collect-timeout", "soon"});
  EXPECT_FALSE(bad.ok);
}

TEST(ConfigTest, MaxMessageSizeFromFlagThenEnvironmentThenDefault) {
  struct Case {
    const char* env;
    std::vector<std::string> args;
    int64_t want;
  };
  // The default 4194304 is 4 << 20. In the third row the environment asks for 16 << 20 and the
  // flag for 1 << 20, and the flag wins. An explicit 0 is stored as 0, not turned into the default
  // here.
  const Case cases[] = {
      {"", {}, 4194304},
      {"16777216", {}, 16777216},
      {"16777216", {"-max-message-size", "1048576"}, 1048576},
      {"", {"--max-message-size=0"}, 0},
      // Never refused from the environment: the default stays.
      {"4MiB", {}, 4194304},
      {" 100", {}, 4194304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    // The variable is in the map for every row, so the rows with "" also show that an empty number
    // counts as unset and is not noted in Ignored.
    Parsed p({{"KELPO_AGENT_MAX_MESSAGE_SIZE", c.env}}, c.args);
    ASSERT_TRUE(p.ok) << p.output.str();
    EXPECT_EQ(p.cfg.MaxMessageSize, c.want);
    // " 100" is refused for its leading space alone: numbers are not trimmed before they are
    // parsed.
    const bool ignored = std::string(c.env) == "4MiB" || std::string(c.env) == " 100";
    EXPECT_EQ(p.cfg.Ignored.size(), ignored ? 1u : 0u);
  }
  // The empty text is on this list although the environment accepts it as unset: a flag that is
  // given must carry a whole number, with no unit, exponent or trailing space.
  for (const char* bad : {"4MiB", "", "1e6", "12 "}) {
    Parsed p({}, {"-max-message-size", bad});
    EXPECT_FALSE(p.ok) << bad;
  }
}

TEST(ConfigTest, ReconnectSettingsFromFlagThenEnvironmentThenDefault) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    Env env;
    std::vector<std::string> args;
    bool ok;
    double jitter;
    core::Duration reset_after;
    // The expected entries of Ignored, each as "Variable: Why", in the order FromEnv noted them.
    std::vector<std::string> env_errors;
  };
  // Both ends of the jitter range are allowed, so 1 passes while 1.5 and -0.1 do not. Out of range
  // is handled like malformed: from the environment it leaves the default and a note, from a flag
  // it fails the parse. "nan" has to be refused as well, though it is a spelling number parsers
  // commonly accept.
  const Case cases[] = {
      {"defaults", {}, {}, true, 0, 0s, {}},
      {"environment",
       {{"KELPO_AGENT_RECONNECT_JITTER", "0.5"}, {"KELPO_AGENT_RECONNECT_RESET_AFTER", "60s"}},
       {},
       true,
       0.5,
       60s,
       {}},
      {"flags over environment",
       {{"KELPO_AGENT_RECONNECT_JITTER", "0.5"}, {"KELPO_AGENT_RECONNECT_RESET_AFTER", "60s"}},
       {"-reconnect-jitter=0.25", "--reconnect-reset-after", "2m"},
       true,
       0.25,
       120s,
       {}},
      {"whole range", {}, {"-reconnect-jitter", "1", "-reconnect-reset-after=0"}, true, 1, 0s, {}},
      {"empty environment", {{"KELPO_AGENT_RECONNECT_JITTER", ""}}, {}, true, 0, 0s, {}},
      // A typo in the settings file leaves the default rather than stop the agent.
      {"unusable environment",
       {{"KELPO_AGENT_RECONNECT_JITTER", "half"}, {"KELPO_AGENT_RECONNECT_RESET_AFTER", "60"}},
       {},
       true,
       0,
       0s,
       {"KELPO_AGENT_RECONNECT_JITTER: invalid value \"half\": parse error",
        "KELPO_AGENT_RECONNECT_RESET_AFTER: time: missing unit in duration \"60\""}},
      {"environment out of range",
       {{"KELPO_AGENT_RECONNECT_JITTER", "1.5"}},
       {},
       true,
       0,
       0s,
       {"KELPO_AGENT_RECONNECT_JITTER: invalid value \"1.5\": must be from 0 to 1"}},
      {"flag out of range", {}, {"-reconnect-jitter=-0.1"}, false, 0, 0s, {}},
      {"flag not a number", {}, {"-reconnect-jitter", "nan"}, false, 0, 0s, {}},
      {"flag not a duration", {}, {"-reconnect-reset-after", "60"}, false, 0, 0s, {}},
  };
  for (const Case& c : cases) {
    Parsed p(c.env, c.args);
    ASSERT_EQ(p.ok, c.ok) << c.name << ": " << p.output.str();
    std::vector<std::string> errors;
    // Joining the name and the reason lets a single vector comparison check the number of notes,
    // their order and their wording.
    for (const auto& u : p.cfg.Ignored) errors.push_back(u.Variable + ": " + u.Why);
    EXPECT_EQ(errors, c.env_errors) << c.name;
    // After a refused flag only `ok` and the environment notes are checked, not the field values.
    if (!c.ok) continue;
    // Exact comparison of doubles is sound here because 0, 0.25, 0.5 and 1 have exact binary
    // forms; a row with 0.1 would depend on rounding.
    EXPECT_EQ(p.cfg.ReconnectJitter, c.jitter) << c.name;
    EXPECT_EQ(p.cfg.ReconnectResetAfter, c.reset_after) << c.name;
  }
  // The refusal must also tell the user why: the message names the value, the flag and the allowed
  // range.
  Parsed bad({}, {"-reconnect-jitter=2"});
  EXPECT_NE(bad.output.str().find("invalid value \"2\" for flag -reconnect-jitter: must be from 0 "
                                  "to 1\n"),
            std::string::npos)
      << bad.output.str();
}

TEST(ConfigTest, UsageShowsTheEnvironmentAsDefaults) {
  Env env = {
      {"KELPO_AGENT_GRPC_ADDR", "10.1.2.3:9443"},      {"KELPO_AGENT_DATA_DIR", "/srv/agent"},
      {"KELPO_AGENT_PAIRING_TOKEN", "tok-secret-123"}, {"KELPO_AGENT_STATE_COLLECT_TIMEOUT", "45s"},
      {"KELPO_AGENT_MAX_MESSAGE_SIZE", "8388608"},     {"KELPO_AGENT_RECONNECT_JITTER", "0.5"},
      {"KELPO_AGENT_RECONNECT_RESET_AFTER", "1m"}};
  // Asking for help makes Parse report failure, so `ok` is false even though nothing was wrong
  // with the arguments.
  Parsed p(env, {"-h"});
  EXPECT_FALSE(p.ok);
  std::string usage = p.output.str();
  // Searching backwards from position 0 can match only at the very start, so nothing may be
  // printed before the heading.
  EXPECT_EQ(usage.rfind("Usage of kelpo-agent:\n", 0), 0u) << usage;
  // Each entry is searched for on its own, so the order of flags is not checked. Defaults reflect
  // the environment, with durations in normal form: "1m" is shown as "1m0s". Fields that are empty
  // show no default, and the pairing token shows only that one is set.
  const char* expected[] = {
      "  -data-dir string\n    \tdirectory for the agent's mTLS identity (default "
      "\"/srv/agent\")\n",
      "  -grpc-addr string\n    \tserver mTLS gRPC address (default \"10.1.2.3:9443\")\n",
      "  -server-name string\n    \tTLS server name for certificate verification "
      "(default \"localhost\")\n",
      "  -heartbeat-interval duration\n    \theartbeat period (default 15s)\n",
      "  -max-message-size int\n    \tlargest message sent to the server, in bytes (0: the "
      "default) (default 8388608)\n",
      "  -log-level string\n    \tlog level: debug, info, warn, error (default \"info\")\n",
      "  -enroll-ca-file string\n    \tadditional PEM CA certificates trusted for the "
      "enrollment endpoint\n",
      "  -pairing-token-file string\n    \tfile to read the pairing token from when not set "
      "directly\n",
      "  -enroll-url string\n    \tserver enrollment endpoint (panel HTTPS) (default "
      "\"https://127.0.0.1:8443/api/v1/agent/enroll\")\n",
      "  -pairing-token string\n    \tone-time pairing token (first run) (default set, not "
      "shown)\n",
      "  -state-collect-timeout duration\n    \tdeadline of each state domain's collection "
      "(default 45s)\n",
      "  -reconnect-jitter float\n    \tspread of each reconnect pause, a fraction from 0 to 1 "
      "(default 0.5)\n",
      "  -reconnect-reset-after duration\n    \ta connection registered this long starts the "
      "reconnect pauses again from 1s (0: never) (default 1m0s)\n",
  };
  for (const char* line : expected) {
    EXPECT_NE(usage.find(line), std::string::npos) << "missing:\n" << line << "in:\n" << usage;
  }
  // Searches the whole text, so the token may not appear in the entry of another flag either.
  EXPECT_EQ(usage.find("tok-secret-123"), std::string::npos) << usage;
}

TEST(ConfigTest, LevelWords) {
  struct Case {
    std::string word;
    bool debug;  // DEBUG records kept
    bool info;   // INFO records kept
    bool warn;   // WARN records kept
  };
  // Case is ignored but the word must match whole and untrimmed, so "warning", "err" and " debug"
  // fall back to INFO, as does the empty text.
  const Case cases[] = {
      {"debug", true, true, true},    {"DEBUG", true, true, true},   {"info", false, true, true},
      {"warn", false, false, true},   {"WARN", false, false, true},  {"error", false, false, false},
      {"warning", false, true, true}, {" debug", false, true, true}, {"err", false, true, true},
      {"trace", false, true, true},   {"", false, true, true},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    // The stream is declared before the logger and so outlives it. The text is read while the
    // logger still exists, so records must reach the stream without waiting for its destruction.
    auto log = newLogger(c.word, out);
    log->Debug("d");
    log->Info("i");
    log->Warn("w");
    log->Error("e");
    std::string text = out.str();
    EXPECT_EQ(text.find("level=DEBUG msg=d\n") != std::string::npos, c.debug) << c.word;
    EXPECT_EQ(text.find("level=INFO msg=i\n") != std::string::npos, c.info) << c.word;
    EXPECT_EQ(text.find("level=WARN msg=w\n") != std::string::npos, c.warn) << c.word;
    // ERROR has no column in the table because it is kept at every level, including "error"
    // itself.
    EXPECT_NE(text.find("level=ERROR msg=e\n"), std::string::npos) << c.word;
  }
}

}  // namespace
}  // namespace kelpo::config

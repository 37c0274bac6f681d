#include "internal/agent/app/app.h"

#include <fmt/format.h>
#include <unistd.h>

#include "internal/agent/app/catalogue.h"
#include "internal/agent/app/signals.h"
#include "internal/agent/app/version.h"
#include "internal/agent/client/client.h"
#include "internal/agent/client/grpc_log.h"
#include "internal/agent/enroll/enroll.h"
#include "internal/agent/facts/facts.h"
#include "internal/agent/selfupdate/fetcher.h"
#include "internal/agent/selfupdate/running_sha256.h"
#include "internal/core/flags.h"
#include "internal/core/fs.h"
#include "internal/core/logger.h"
#include "internal/core/text.h"
#include "pkg/secfile/secfile.h"

namespace kelpo::app {
namespace {

// A pairing token is a few dozen bytes; a path that yields more than this is not a
// token file (a device or a log, say) and is treated as unreadable rather than read
// without end.
constexpr size_t kMaxTokenFileSize = 1 << 20;

// Agent is what start-up owns for the life of the process.
struct Agent {
  config::Config cfg;
  std::shared_ptr<core::Logger> logger;
  std::string pairing_token;
  enroll::Identity identity;
  std::shared_ptr<client::Client> client;
  // Lower-case hex SHA-256 of the running executable; empty when it cannot be read.
  std::string agent_sha256;
};

// Parses the command line into cfg; the flag set has printed the error and the
// usage when this fails.
bool parseCommandLine(const std::vector<std::string>& args, std::ostream& err, config::Config& cfg,
                      bool& show_version) {
  core::FlagSet flags("kelpo-agent", err);
  flags.Bool("version", &show_version, "print version and exit");
  cfg.BindFlags(flags);
  if (!flags.Parse(args)) return false;
  // Parsing stops at the first word that is not a flag; anything from there on would
  // be silently dropped, together with any flags after it.
  if (!flags.Args().empty()) {
    err << "unexpected argument: " << flags.Args().front() << "\n";
    flags.PrintUsage();
    return false;
  }
  return true;
}

// Step 5: first enrollment, re-enrollment on a new token, or nothing.
bool enrollIfNeeded(Agent& agent) {
  enroll::HTTPClient http;
  http.ExtraCAFile = agent.cfg.EnrollCAFile;
  http.UserAgent = fmt::format("kelpo-agent/{}", kAgentVersion);
  const std::string& dir = agent.cfg.DataDir;
  if (enroll::IsEnrolled(dir)) {
    if (!agent.pairing_token.empty() && !enroll::TokenMatches(dir, agent.pairing_token)) {
      agent.logger->Info("new pairing token detected; re-enrolling");
      if (auto st = enroll::provision(dir, agent.cfg.EnrollURL, agent.pairing_token, &http); !st) {
        agent.logger->Warn("re-enroll failed; keeping existing identity",
                           {core::ErrAttr(st.error())});
      }
    }
    return true;
  }
  if (auto st = enroll::Enroll(dir, agent.cfg.EnrollURL, agent.pairing_token, &http); !st) {
    agent.logger->Error("enrollment failed", {core::ErrAttr(st.error())});
    return false;
  }
  return true;
}

// Steps 6 and 7: the identity is loaded and its files tightened.
bool loadIdentity(Agent& agent) {
  auto identity = enroll::Load(agent.cfg.DataDir);
  if (!identity) {
    agent.logger->Error("loading identity failed", {core::ErrAttr(identity.error())});
    return false;
  }
  agent.identity = std::move(*identity);
  if (auto st = secfile::Harden(agent.cfg.DataDir, {"key.pem", "cert.pem", "ca.pem"}); !st) {
    agent.logger->Error("hardening identity failed", {core::ErrAttr(st.error())});
    return false;
  }
  return true;
}

// Steps 8 to 11: the task registry, whose self-update fetches over a channel of its
// own with the agent's identity, the digest of this executable and the connection
// client. No state source is wired yet, so the client reports no state documents.
void buildComponents(Agent& agent) {
  task::Runner runner = NewTaskRunner(
      selfupdate::NewGRPCFetcher(agent.identity, agent.cfg.GRPCAddr, agent.cfg.ServerName));
  auto digest = selfupdate::RunningSHA256();
  if (!digest) {
    agent.logger->Warn(
        "computing agent binary digest failed; degrading to version-only classification",
        {core::ErrAttr(digest.error())});
  } else {
    agent.agent_sha256 = *digest;
    agent.logger->Debug("computed agent binary digest", {core::Attr("sha256", agent.agent_sha256)});
  }
  client::RouteGRPCLogs(agent.logger);
  client::Options options;
  options.GRPCAddr = agent.cfg.GRPCAddr;
  options.ServerName = agent.cfg.ServerName;
  options.HeartbeatInterval = agent.cfg.HeartbeatInterval;
  options.AgentVersion = std::string(kAgentVersion);
  options.AgentSHA256 = agent.agent_sha256;
  options.InitialFacts = collectFactsJSON;
  options.Logger = agent.logger;
  agent.client = client::Client::New(agent.identity, std::move(runner), std::move(options));
}

// Serves until the stop context ends.
int serve(Agent& agent, const core::Context& stop) {
  if (auto st = agent.client->Serve(stop); !st) {
    agent.logger->Error("agent stopped with error", {core::ErrAttr(st.error())});
    return kExitFailure;
  }
  agent.logger->Info("kelpo-agent stopped");
  return kExitOK;
}

// Steps from enrollment to the stop. Until the binding, a stop signal has its default
// action: the process ends at once, whatever enrollment is waiting for.
int run(Agent& agent) {
  if (!enrollIfNeeded(agent) || !loadIdentity(agent)) return kExitFailure;
  buildComponents(agent);
  SignalBinding signals;
  core::Context stop = signals.Bind(core::Context::Background());
  agent.logger->Info("kelpo-agent started", {core::Attr("node_id", agent.identity.NodeID),
                                             core::Attr("server", agent.cfg.GRPCAddr),
                                             core::Attr("version", kAgentVersion)});
  int status = serve(agent, stop);
  signals.Release();
  return status;
}

}  // namespace

std::string collectFactsJSON() { return facts::CollectFactsJSON(facts::DefaultSources()); }

std::string ResolvePairingToken(const config::Config& cfg) {
  if (!cfg.PairingToken.empty()) return cfg.PairingToken;
  if (cfg.PairingTokenFile.empty()) return {};
  auto content = core::ReadFile(cfg.PairingTokenFile, kMaxTokenFileSize);
  if (!content) return {};
  return std::string(core::TrimSpace(*content));
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  IgnoreBrokenPipes();
  Agent agent;
  agent.cfg = config::FromEnv(config::ProcessEnv());
  bool show_version = false;
  if (!parseCommandLine(args, err, agent.cfg, show_version)) return kExitUsage;
  if (show_version) {
    out << fmt::format("kelpo-agent {}\n", kAgentVersion);
    out.flush();
    return kExitOK;
  }
  agent.logger = config::newLogger(agent.cfg.LogLevel, err);
  agent.pairing_token = ResolvePairingToken(agent.cfg);
  return run(agent);
}

}  // namespace kelpo::app

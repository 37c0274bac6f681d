#include "internal/agent/app/app.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <future>

#include "internal/agent/app/catalogue.h"
#include "internal/agent/app/signals.h"
#include "internal/agent/buildinfo/version.h"
#include "internal/agent/client/client.h"
#include "internal/agent/client/grpc_log.h"
#include "internal/agent/enroll/enroll.h"
#include "internal/agent/facts/facts.h"
#include "internal/agent/outbox/outbox.h"
#include "internal/agent/sdnotify/sdnotify.h"
#include "internal/agent/selfupdate/fetcher.h"
#include "internal/agent/selfupdate/running_sha256.h"
#include "internal/agent/selfupdate/selfupdate.h"
#include "internal/agent/selfupdate/trial.h"
#include "internal/agent/state/producers.h"
#include "internal/agent/system/commander.h"
#include "internal/core/event_loop.h"
#include "internal/core/fd.h"
#include "internal/core/flags.h"
#include "internal/core/fs.h"
#include "internal/core/logger.h"
#include "internal/core/text.h"
#include "internal/core/thread.h"
#include "pkg/secfile/secfile.h"

namespace kelpo::app {

void BindAgentFlags(core::FlagSet& flags, config::Config& cfg, bool& show_version) {
  flags.Bool("version", &show_version, "print version and exit");
  cfg.BindFlags(flags);
}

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
  // What the service manager is told: readiness, the connection, the tasks running.
  std::shared_ptr<sdnotify::ServiceStatus> status;
  // The connection client's InitialFacts: the first call takes facts gathered since
  // start-up.
  std::function<std::string()> first_facts;
  // Lower-case hex SHA-256 of the running executable, empty when it cannot be read; it
  // waits for the worker that computes it.
  std::function<std::string()> agent_sha256;
  // A self-update that this process finishes: its commit, or the report of its
  // rollback; null when none is pending.
  std::shared_ptr<selfupdate::TrialWatch> trial;
  // Serves the idle work: the state schedule and change sources, the heartbeat timer
  // and the stop signals.
  std::shared_ptr<core::EventLoop> loop;
};

// Parses the command line into cfg; the flag set has printed the error and the
// usage when this fails.
bool parseCommandLine(const std::vector<std::string>& args, std::ostream& err, config::Config& cfg,
                      bool& show_version) {
  core::FlagSet flags("kelpo-agent", err);
  BindAgentFlags(flags, cfg, show_version);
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

// inHelperProcess runs fn in a child process and gives its outcome: the enrollment
// exchange loads libcurl and the thirty libraries it pulls in (GnuTLS, Kerberos,
// LDAP...), some of which can never be unloaded (p11-kit), and their start-up leaves
// the heap scattered with blocks that stay; done in the agent itself, that costs about
// 1.2 MiB of resident memory for the life of a process that enrolled, for one request.
// The child writes the identity files; the error's text comes back through a pipe. It
// ends with the agent (a stop signal before serving ends both at once). Without a
// child (fork refused) fn runs here.
core::Status inHelperProcess(const std::function<core::Status()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fn();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fn();
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    core::Status st = fn();
    if (st) ::_exit(0);
    // Without the text the parent still reports the exit status.
    (void)core::WriteAll(fds[1], st.error().Message(), "enrollment helper pipe");
    ::_exit(1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Fail(core::OsError("enroll: wait for helper", "", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status) && !text.empty()) return core::Fail(core::Error(text));
  core::Error cause = WIFSIGNALED(status) ? system::SignalError(WTERMSIG(status))
                                          : system::ExitStatusError(WEXITSTATUS(status));
  return core::Fail(core::Wrapf(cause, "enroll: helper process: {}", cause));
}

// Step 5: first enrollment, re-enrollment on a new token, or nothing.
bool enrollIfNeeded(Agent& agent) {
  enroll::HTTPClient http;
  http.ExtraCAFile = agent.cfg.EnrollCAFile;
  http.UserAgent = fmt::format("kelpo-agent/{}", buildinfo::kAgentVersion);
  const std::string& dir = agent.cfg.DataDir;
  if (enroll::IsEnrolled(dir)) {
    if (!agent.pairing_token.empty() && !enroll::TokenMatches(dir, agent.pairing_token)) {
      agent.logger->Info("new pairing token detected; re-enrolling");
      auto st = inHelperProcess(
          [&] { return enroll::provision(dir, agent.cfg.EnrollURL, agent.pairing_token, &http); });
      if (!st) {
        agent.logger->Warn("re-enroll failed; keeping existing identity",
                           {core::ErrAttr(st.error())});
      }
    }
    return true;
  }
  auto st = inHelperProcess(
      [&] { return enroll::Enroll(dir, agent.cfg.EnrollURL, agent.pairing_token, &http); });
  if (!st) {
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

// firstFactsThenFresh starts gathering the facts now and gives them to the first
// Register; later connections gather their own. The facts probe is on the path to the
// first Register, so it runs while the rest of start-up and the first handshake do.
std::function<std::string()> firstFactsThenFresh() {
  auto first = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> text = first->get_future().share();
  if (!core::StartDetached(client::kWorkerStackSize, [first] {
        core::SetThreadName("kelpo-facts");
        first->set_value(collectFactsJSON());
      })) {
    return collectFactsJSON;
  }
  auto taken = std::make_shared<std::atomic<bool>>(false);
  return [text, taken] { return taken->exchange(true) ? collectFactsJSON() : text.get(); };
}

// outboxResult is a self-update's outcome as the outbox keeps task results.
outbox::Result outboxResult(const selfupdate::Outcome& outcome) {
  outbox::Result r;
  r.TaskID = outcome.TaskID;
  r.Success = outcome.Result.has_value();
  if (outcome.Result) {
    r.ResultJSON = *outcome.Result;
  } else {
    r.Error = outcome.Result.error().Message();
  }
  return r;
}

// handOverUpdateResult is how the outcome of a self-update that an earlier process
// started reaches the server once this one has registered: like a task worker's
// result, through the outbox.
void handOverUpdateResult(client::Client& client, const selfupdate::Outcome& outcome) {
  client.SendResult(outboxResult(outcome));
}

// finishTrialOnRegistered makes the first Registered finish the self-update trial that
// start-up found, on a worker: the receive loop must not wait for its file writes.
std::function<void()> finishTrialOnRegistered(Agent& agent,
                                              std::shared_ptr<std::weak_ptr<client::Client>> slot) {
  auto trial = agent.trial;
  auto logger = agent.logger;
  auto started = std::make_shared<std::atomic<bool>>(false);
  return [trial, logger, slot, started] {
    if (started->exchange(true)) return;
    auto st = core::StartDetached(client::kWorkerStackSize, [trial, slot] {
      std::shared_ptr<client::Client> client = slot->lock();
      if (!client) return;
      trial->Finish(core::Context::Background(), [&](const selfupdate::Outcome& outcome) {
        handOverUpdateResult(*client, outcome);
      });
    });
    if (!st) logger->Error("self-update trial not finished", {core::ErrAttr(st.error())});
  };
}

// openOutbox opens the task results kept by the last run and turns the tasks it cut
// off into failed results, all sent after the first Register. Without it the agent
// still runs, its results held in memory only.
std::shared_ptr<outbox::Outbox> openOutbox(const Agent& agent) {
  auto box = outbox::Outbox::Open(agent.cfg.DataDir + "/" + outbox::kDirName, agent.logger);
  if (!box) {
    agent.logger->Warn("outbox unavailable; task results are kept in memory only",
                       {core::ErrAttr(box.error())});
    return nullptr;
  }
  (void)(*box)->RecoverInterrupted();
  return *box;
}

// The digest of this executable, logged as it is known.
std::string runningDigest(core::Logger& logger) {
  auto digest = selfupdate::RunningSHA256();
  if (!digest) {
    logger.Warn("computing agent binary digest failed; degrading to version-only classification",
                {core::ErrAttr(digest.error())});
    return {};
  }
  logger.Debug("computed agent binary digest", {core::Attr("sha256", *digest)});
  return std::move(*digest);
}

// Step 9, started early: hashing the executable (megabytes read and hashed) runs on a
// worker while the components are built and the first connection is made; only
// Register waits for the digest. Without a worker it is computed here.
std::function<std::string()> digestOnWorker(std::shared_ptr<core::Logger> logger) {
  auto promise = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> digest = promise->get_future().share();
  auto started = core::StartDetached(client::kWorkerStackSize, [promise, logger] {
    core::SetThreadName("kelpo-digest");
    promise->set_value(runningDigest(*logger));
  });
  if (!started) promise->set_value(runningDigest(*logger));
  return [digest] { return digest.get(); };
}

// Steps 8, 10 and 11: the task registry, whose self-update fetches over a channel of its
// own with the agent's identity, the state runner and the connection client.
void buildComponents(Agent& agent) {
  task::Runner runner = NewTaskRunner(
      selfupdate::NewGRPCFetcher(agent.identity, agent.cfg.GRPCAddr, agent.cfg.ServerName),
      SelfUpdateWiring{agent.cfg.DataDir, agent.cfg.UpdateTrial});
  // A download cut short by a killed agent is as large as the executable; nothing
  // else would remove it before the next self-update.
  selfupdate::internal::removeStaleTemporaries(
      core::DirName(selfupdate::kDefaultBinPath),
      [logger = agent.logger](std::string_view line) { logger->Info(line); });
  // Only a pending trial waits for this executable's digest, which tells which side of
  // it this process is.
  if (selfupdate::TrialPending(agent.cfg.DataDir)) {
    agent.trial = selfupdate::TrialWatch::Start({.DataDir = agent.cfg.DataDir,
                                                 .OwnSHA256 = agent.agent_sha256(),
                                                 .Logger = agent.logger,
                                                 .Cmd = nullptr});
  }
  client::RouteGRPCLogs(agent.logger);
  client::Options options;
  options.GRPCAddr = agent.cfg.GRPCAddr;
  options.ServerName = agent.cfg.ServerName;
  options.HeartbeatInterval = agent.cfg.HeartbeatInterval;
  options.ReconnectJitter = agent.cfg.ReconnectJitter;
  options.ReconnectResetAfter = agent.cfg.ReconnectResetAfter;
  options.AgentVersion = std::string(buildinfo::kAgentVersion);
  options.AgentSHA256 = agent.agent_sha256;
  options.InitialFacts = agent.first_facts ? agent.first_facts : collectFactsJSON;
  auto state = newStateRunner(agent.logger, agent.cfg.StateCollectTimeout);
  state->Loop = agent.loop;
  options.State = std::move(state);
  options.Timers = agent.loop->Clock();
  options.Logger = agent.logger;
  options.MaxMessageSize = agent.cfg.MaxMessageSize;
  options.Outbox = openOutbox(agent);
  agent.status = std::make_shared<sdnotify::ServiceStatus>(sdnotify::Systemd(), agent.logger);
  options.Observer = agent.status;
  const std::shared_ptr<outbox::Outbox> box = options.Outbox;
  const selfupdate::Finding found = agent.trial ? agent.trial->Found() : selfupdate::Finding::kNone;
  if (found == selfupdate::Finding::kRolledBack && box) {
    // Kept in the outbox, the failure goes out right after the first Register.
    agent.trial->Finish(core::Context::Background(), [&](const selfupdate::Outcome& outcome) {
      (void)box->Put(outboxResult(outcome));
    });
  }
  auto slot = std::make_shared<std::weak_ptr<client::Client>>();
  if (found == selfupdate::Finding::kOnTrial ||
      (found == selfupdate::Finding::kRolledBack && !box)) {
    options.OnRegistered = finishTrialOnRegistered(agent, slot);
  }
  agent.client = client::Client::New(agent.identity, std::move(runner), std::move(options));
  *slot = agent.client;
}

// Serves until the stop context ends. The service manager counts the agent as started
// from here on: its identity is loaded and the first connection is under way.
int serve(Agent& agent, const core::Context& stop) {
  agent.status->Ready();
  core::Status st = agent.client->Serve(stop);
  agent.status->Stopping();
  if (!st) {
    agent.logger->Error("agent stopped with error", {core::ErrAttr(st.error())});
    return kExitFailure;
  }
  agent.logger->Info("kelpo-agent stopped");
  return kExitOK;
}

// Steps from enrollment to the stop. Until the binding, a stop signal has its default
// action: the process ends at once, whatever enrollment is waiting for.
int run(Agent& agent) {
  if (!enrollIfNeeded(agent)) return kExitFailure;
  // The first Register's two slow parts start here, each on a worker, and run while the
  // rest of start-up and the first connection are made. Not before: enrollment's helper
  // process is forked while no other thread exists. The digest starts once the identity
  // is parsed: hashing beside the parse makes the parse wait on libcrypto's one-time
  // set-up and locks (about 1.5 ms longer to the first connect).
  agent.first_facts = firstFactsThenFresh();
  if (!loadIdentity(agent)) return kExitFailure;
  agent.agent_sha256 = digestOnWorker(agent.logger);
  auto loop = core::EventLoop::New();
  if (!loop) {
    agent.logger->Error("starting event loop failed", {core::ErrAttr(loop.error())});
    return kExitFailure;
  }
  agent.loop = std::move(*loop);
  buildComponents(agent);
  // It serves until the process ends.
  auto started = core::StartDetached(client::kWorkerStackSize, [loop = agent.loop] {
    core::SetThreadName("kelpo-loop");
    BlockStopSignals();
    loop->Run(core::Context::Background());
  });
  if (!started) {
    agent.logger->Error("starting event loop failed", {core::ErrAttr(started.error())});
    return kExitFailure;
  }
  SignalBinding signals;
  core::Context stop = signals.Bind(core::Context::Background(), agent.loop);
  agent.logger->Info("kelpo-agent started", {core::Attr("node_id", agent.identity.NodeID),
                                             core::Attr("server", agent.cfg.GRPCAddr),
                                             core::Attr("version", buildinfo::kAgentVersion)});
  int status = serve(agent, stop);
  signals.Release();
  return status;
}

}  // namespace

std::shared_ptr<state::Runner> newStateRunner(std::shared_ptr<core::Logger> logger,
                                              core::Duration collect_timeout) {
  auto storage = std::make_shared<state::StorageProducer>();
  auto overlay = std::make_shared<state::OverlayProducer>();
  auto k3s = std::make_shared<state::K3sProducer>();
  auto apt = std::make_shared<state::AptProducer>();
  auto facts = std::make_shared<state::FactsProducer>();
  facts->Sources = facts::DefaultSources();
  auto runner = std::make_shared<state::Runner>();
  runner->Manager = state::Manager::NewManager(
      std::move(logger), {storage, overlay, k3s, apt, facts}, collect_timeout);
  runner->Sources = {std::make_shared<state::udevSource>(),
                     state::newFileWatchSource("facts", "/var/run/reboot-required"),
                     state::newFileWatchSource("apt", "/var/lib/dpkg/status")};
  return runner;
}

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
  // The rollback check that systemd runs with the previous executable after a
  // self-update's trial: a command of its own, not the agent.
  if (!args.empty() && args.front() == selfupdate::kTrialCheckCommand) {
    return selfupdate::TrialCheckMain({args.begin() + 1, args.end()}, err);
  }
  if (!args.empty() && args.front() == selfupdate::kTrialArmCommand) {
    return selfupdate::TrialArmMain({args.begin() + 1, args.end()},
                                    config::FromEnv(config::ProcessEnv()).DataDir, err);
  }
  Agent agent;
  agent.cfg = config::FromEnv(config::ProcessEnv());
  bool show_version = false;
  if (!parseCommandLine(args, err, agent.cfg, show_version)) return kExitUsage;
  if (show_version) {
    out << fmt::format("kelpo-agent {}\n", buildinfo::kAgentVersion);
    out.flush();
    return kExitOK;
  }
  agent.logger = config::newLogger(agent.cfg.LogLevel, err);
  for (const config::Unusable& u : agent.cfg.Ignored) {
    agent.logger->Warn("setting ignored; using its default",
                       {core::Attr("variable", u.Variable), core::Attr("value", u.Value),
                        core::Attr("err", u.Why)});
  }
  agent.pairing_token = ResolvePairingToken(agent.cfg);
  return run(agent);
}

}  // namespace kelpo::app

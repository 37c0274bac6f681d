// kelpo-devcp: the development control plane. It runs the enrollment endpoint and the
// agent service with a CA kept in a directory, hands tasks and state requests to the
// agent (from flags and from JSON lines on standard input), prints every event from
// the agent on standard output and its own notices on standard error.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kelpo-devcp/agent_server.h"
#include "cmd/kelpo-devcp/ca.h"
#include "cmd/kelpo-devcp/enroll_endpoint.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/fs.h"
#include "internal/core/logger.h"
#include "internal/core/text.h"
#include "internal/crypto/sha256.h"

namespace kelpo::devcp {
namespace {

constexpr char kUsage[] = R"(usage: kelpo-devcp --dir DIR [flags]

  --dir DIR                 CA directory (created when missing, reused otherwise)
  --listen ADDR             address to listen on (default 127.0.0.1)
  --allow-remote            allow a --listen address that is not loopback
  --enroll-port N           enrollment port (default 8443; 0 picks a free port)
  --grpc-port N             agent service port (default 9443; 0 picks a free port)
  --token T                 accepted pairing token (repeatable)
  --task TYPE [key=value ...]
                            task sent once the agent registers (repeatable); its
                            words run up to the next word starting with "--"
  --state-report d1,d2      ask for state reports once the agent registers
  --exit-after-results N    exit once N task results came back
  --ports-file F            write "enroll=PORT" and "grpc=PORT" lines once listening
  --agent-binary VERSION=PATH
                            serve the executable at PATH to FetchAgentBinary for
                            VERSION and the file's SHA-256, which is logged
                            (repeatable)

Standard input takes JSON lines: {"type": "...", "params": {"key": "value"}} sends a
task, {"state_report": ["storage", ...]} asks for state reports, {"hold_reading": true}
stops reading what the agent sends (as a stalled server would) until
{"hold_reading": false}.
)";

// AgentBinary is an executable served to self-updates.
struct AgentBinary {
  std::string version;
  std::string path;
};

// Work is one task or one state request, kept in command-line order.
struct Work {
  bool state_report = false;
  // Set: hold or resume reading instead.
  std::optional<bool> hold_reading;
  std::string type;
  std::map<std::string, std::string> params;
  std::vector<std::string> domains;
};

struct Options {
  std::string dir;
  std::string listen = "127.0.0.1";
  bool allow_remote = false;
  int enroll_port = 8443;
  int grpc_port = 9443;
  std::vector<std::string> tokens;
  std::vector<Work> work;
  // 0 means no limit. The flag accepts values from 1 up, so 0 can come from this default alone.
  int exit_after_results = 0;
  std::string ports_file;
  std::vector<AgentBinary> binaries;
  bool help = false;
};

// The whole text must be one number within min and max. For a port, "80x" fails because from_chars
// stops at the x, and "70000" fails because it is above 65535; a leading space or plus sign is
// refused too.
core::Result<int> ParseInt(const std::string& flag, const std::string& text, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return core::Fail(core::Errorf("invalid value {} for {}: want an integer from {} to {}",
                                   core::Quote(text), flag, min, max));
  }
  return v;
}

// Judges the text without resolving names, so a host name other than "localhost" counts as not
// loopback.
bool IsLoopback(const std::string& addr) {
  if (addr == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  std::string a = addr;
  // Accepts the bracketed form as well, so "[::1]" is tested as "::1".
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  in6_addr v6{};
  return inet_pton(AF_INET6, a.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// SplitDomains reads "storage,k3s" into its non-empty, trimmed pieces.
std::vector<std::string> SplitDomains(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "storage,,k3s" (12 characters) start goes 0, 8, 9, 13; the empty piece at 8 is skipped
  // and 13 ends the loop. Running while start equals the size covers empty text and a trailing
  // comma, where substr still returns an empty piece.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = core::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Flags take "--name value" or "--name=value"; --task takes the words after it.
core::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  // Branches that take further words advance i themselves and leave it on the last word used, so
  // the loop's own step lands on the next flag.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Returns at once, so help works without --dir and ignores the words after it.
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      o.help = true;
      return o;
    }
    if (!arg.starts_with("--")) {
      return core::Fail(core::Errorf("unexpected argument {}", core::Quote(arg)));
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Splits at the first '=', so the value may hold more: --agent-binary=1.2=/x gives the value
    // "1.2=/x".
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // This flag and --task are handled before the common value lookup below, which would take the
    // next word as their value.
    if (name == "--allow-remote") {
      if (inline_value) return core::Fail(core::Errorf("--allow-remote takes no value"));
      o.allow_remote = true;
      continue;
    }
    if (name == "--task") {
      Work w;
      if (inline_value) {
        w.type = *inline_value;
      } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        w.type = args[++i];
      }
      // A '=' here means the type was left out, as in "--task path=/x", where the first parameter
      // would otherwise pass as the type.
      if (w.type.empty() || w.type.find('=') != std::string::npos) {
        return core::Fail(core::Errorf("--task needs a task type before its key=value parameters"));
      }
      // "--task run a=1 b=x=y --token T" gives type "run" with a as "1" and b as "x=y", then stops
      // before --token. A value may be empty, but a name may not.
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        const std::string& kv = args[++i];
        size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
          return core::Fail(
              core::Errorf("--task {}: parameter {} is not key=value", w.type, core::Quote(kv)));
        }
        // emplace leaves an existing entry alone and reports false, so a repeated name is an error
        // and neither value wins silently.
        if (!w.params.emplace(kv.substr(0, eq), kv.substr(eq + 1)).second) {
          return core::Fail(core::Errorf("--task {}: parameter {} given twice", w.type,
                                         core::Quote(kv.substr(0, eq))));
        }
      }
      o.work.push_back(std::move(w));
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // Taken whatever it looks like: unlike the words of --task, a value here may start with
      // "--".
      value = args[++i];
    } else {
      return core::Fail(core::Errorf("flag needs an argument: {}", name));
    }
    if (name == "--dir") {
      o.dir = value;
    } else if (name == "--listen") {
      o.listen = value;
    } else if (name == "--enroll-port" || name == "--grpc-port") {
      // 0 is allowed because it asks for a free port.
      auto port = ParseInt(name, value, 0, 65535);
      if (!port) return core::Fail(port.error());
      (name == "--enroll-port" ? o.enroll_port : o.grpc_port) = *port;
    } else if (name == "--token") {
      if (value.empty()) return core::Fail(core::Errorf("--token must not be empty"));
      o.tokens.push_back(value);
    } else if (name == "--state-report") {
      Work w;
      w.state_report = true;
      w.domains = SplitDomains(value);
      if (w.domains.empty()) {
        return core::Fail(core::Errorf("--state-report needs at least one domain"));
      }
      o.work.push_back(std::move(w));
    } else if (name == "--exit-after-results") {
      // The upper bound is 1,073,741,824, which fits in an int.
      auto n = ParseInt(name, value, 1, 1 << 30);
      if (!n) return core::Fail(n.error());
      o.exit_after_results = *n;
    } else if (name == "--ports-file") {
      o.ports_file = value;
    } else if (name == "--agent-binary") {
      size_t eq = value.find('=');
      // Both halves must be non-empty. The split is at the first '=', so the path may contain more
      // of them but the version may not.
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        return core::Fail(core::Errorf("--agent-binary {}: want VERSION=PATH", core::Quote(value)));
      }
      o.binaries.push_back(AgentBinary{value.substr(0, eq), value.substr(eq + 1)});
    } else {
      return core::Fail(core::Errorf("flag provided but not defined: {}", name));
    }
  }
  // Checks across flags wait until all words are read, so --allow-remote may come before or after
  // --listen.
  if (o.dir.empty()) return core::Fail(core::Errorf("--dir is required"));
  if (o.listen.empty()) return core::Fail(core::Errorf("--listen must not be empty"));
  if (!o.allow_remote && !IsLoopback(o.listen)) {
    return core::Fail(core::Errorf(
        "--listen {} is not a loopback address; add --allow-remote to serve other hosts",
        o.listen));
  }
  return o;
}

// Parses one JSON line of standard input into a task or a state request.
core::Result<Work> ParseWorkLine(std::string_view line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return core::Fail(core::Errorf("not a JSON object"));
  }
  Work w;
  if (j.contains("hold_reading")) {
    if (j.size() != 1 || !j["hold_reading"].is_boolean()) {
      return core::Fail(core::Errorf("\"hold_reading\" must be true or false, on its own"));
    }
    w.hold_reading = j["hold_reading"].get<bool>();
    return w;
  }
  if (j.contains("state_report")) {
    if (j.contains("type")) {
      return core::Fail(core::Errorf("give either \"type\" or \"state_report\", not both"));
    }
    const nlohmann::json& d = j["state_report"];
    if (!d.is_array()) return core::Fail(core::Errorf("\"state_report\" must be a list of texts"));
    for (const auto& item : d) {
      if (!item.is_string()) {
        return core::Fail(core::Errorf("\"state_report\" must be a list of texts"));
      }
      w.domains.push_back(item.get<std::string>());
    }
    w.state_report = true;
    return w;
  }
  if (!j.contains("type") || !j["type"].is_string() || j["type"].get<std::string>().empty()) {
    return core::Fail(core::Errorf("\"type\" must be a non-empty text"));
  }
  w.type = j["type"].get<std::string>();
  if (j.contains("params") && !j["params"].is_null()) {
    const nlohmann::json& p = j["params"];
    if (!p.is_object()) return core::Fail(core::Errorf("\"params\" must be an object"));
    for (const auto& [key, value] : p.items()) {
      if (!value.is_string()) {
        return core::Fail(core::Errorf("\"params\" value of {} must be a text", core::Quote(key)));
      }
      w.params.emplace(key, value.get<std::string>());
    }
  }
  return w;
}

void Submit(AgentServer& server, core::Logger& log, const Work& w) {
  if (w.hold_reading) {
    server.HoldReading(*w.hold_reading);
    return;
  }
  if (w.state_report) {
    server.RequestStateReport(w.domains);
    log.Info("state report request queued", {{"domains", core::Join(w.domains, ",")}});
    return;
  }
  std::string id = server.Dispatch(w.type, w.params);
  log.Info("task queued", {{"task_id", id}, {"type", w.type}});
}

// Reads each executable once, so that what is served keeps the digest logged here
// however the file changes later.
core::Status ServeBinaries(AgentServer& server, core::Logger& log,
                           const std::vector<AgentBinary>& binaries) {
  for (const AgentBinary& b : binaries) {
    auto bytes = core::ReadFile(b.path);
    if (!bytes) return core::Fail(core::Wrap(bytes.error(), "--agent-binary {}", b.version));
    const std::string sha256 = crypto::SHA256Hex(*bytes);
    // Read before the move below, which gives the bytes to the server and leaves nothing here to
    // measure.
    const size_t size = bytes->size();
    server.SetAgentBinary(b.version, sha256, std::move(*bytes));
    log.Info("agent binary ready", {{"version", b.version},
                                    {"sha256", sha256},
                                    {"bytes", static_cast<int64_t>(size)},
                                    {"path", b.path}});
  }
  return {};
}

// Written atomically, so that a script polling for it never reads half of it.
core::Status WritePortsFile(const std::string& path, int enroll_port, int grpc_port) {
  return core::WriteFileAtomic(path, fmt::format("enroll={}\ngrpc={}\n", enroll_port, grpc_port),
                               0644);
}

// Returns 2 for a usage error, 1 when setup fails, and 0 after help or an orderly stop. Setup goes
// from the CA to the agent service, its binaries, the enrollment endpoint and the ports file;
// queued work is submitted once all of these succeeded.
int Run(const std::vector<std::string>& args) {
  auto log = core::Logger::ForFd(core::Level::kInfo, STDERR_FILENO);
  auto opts = ParseArgs(args);
  if (!opts) {
    std::cerr << opts.error().Message() << "\n" << kUsage;
    return 2;
  }
  if (opts->help) {
    std::cerr << kUsage;
    return 0;
  }

  // Signals are taken by one thread with sigwait; every other thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Must come before the threads below are started: one created earlier would keep the signals
  // unblocked, and the default action would end the process without the orderly stop.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // What Run waits on at its end. The signal thread and the result counter hold copies, and a
  // Cancel through either one releases the wait.
  core::Context stop = core::Context::WithCancel(core::Context::Background());
  std::thread([sigs, stop, log] {
    int sig = 0;
    // sigwait returns non-zero on an error, so the loop tries again until a signal is really
    // taken.
    while (sigwait(&sigs, &sig) != 0) {
    }
    log->Info("stopping", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
    stop.Cancel();
  }).detach();

  auto ca = CA::Open(opts->dir);
  if (!ca) {
    log->Error("open CA", {core::ErrAttr(ca.error()), {"dir", opts->dir}});
    return 1;
  }
  log->Info("CA ready", {{"dir", opts->dir}, {"ca_pem", opts->dir + "/ca.pem"}});
  // This certificate is for the agent service; the enrollment endpoint has its own issued in
  // Start.
  auto server_cert = (*ca)->IssueServer();
  if (!server_cert) {
    log->Error("issue server certificate", {core::ErrAttr(server_cert.error())});
    return 1;
  }

  // Atomic because results may be reported from different threads. The callback refers to this
  // local variable, so the agent service must be shut down before Run returns.
  std::atomic<int> results{0};
  const int exit_after = opts->exit_after_results;
  AgentServerOptions so;
  so.host = opts->listen;
  so.port = opts->grpc_port;
  // Events go to standard output while the logger writes to standard error, so a script can read
  // the events alone.
  so.events = &std::cout;
  so.logger = log;
  so.on_event = [&results, exit_after, stop, log](const Event& ev) {
    if (ev.kind != Event::Kind::kTaskResult || exit_after == 0) return;
    // fetch_add returns the old count: with a limit of 3, the third result sees 2 and 2 + 1
    // matches. Testing for equality makes this fire once, however many results follow.
    if (results.fetch_add(1) + 1 == exit_after) {
      log->Info("task results complete", {{"results", exit_after}});
      stop.Cancel();
    }
  };
  auto server = AgentServer::Start(
      ServerTls{(*ca)->CertPEM(), server_cert->CertPEM, server_cert->KeyPEM}, std::move(so));
  if (!server) {
    log->Error("start agent service", {core::ErrAttr(server.error())});
    return 1;
  }
  std::string grpc_addr =
      opts->listen.find(':') != std::string::npos && !opts->listen.starts_with('[')
          ? fmt::format("[{}]:{}", opts->listen, (*server)->Port())
          : fmt::format("{}:{}", opts->listen, (*server)->Port());
  log->Info("agent service listening", {{"addr", grpc_addr}, {"server_name", "localhost"}});
  // The agent service is running from here on, so the failure paths below shut it down before they
  // return.
  if (auto st = ServeBinaries(**server, *log, opts->binaries); !st) {
    log->Error("serve agent binary", {core::ErrAttr(st.error())});
    (*server)->Shutdown();
    return 1;
  }

  // A warning and not an error, because the agent service is still of use without new enrollments.
  if (opts->tokens.empty()) {
    log->Warn("no pairing token given; every enrollment request will be refused");
  }
  EnrollEndpoint enroll(*ca, opts->tokens, opts->enroll_port, log);
  if (auto st = enroll.Start(); !st) {
    log->Error("start enrollment endpoint", {core::ErrAttr(st.error())});
    (*server)->Shutdown();
    return 1;
  }
  log->Info("enrollment endpoint listening", {{"url", enroll.URL()}});
  // --listen affects the agent service alone, so an agent on another host can reach that service
  // but not the enrollment endpoint.
  if (!IsLoopback(opts->listen)) {
    log->Warn("the enrollment endpoint listens on 127.0.0.1 only", {{"listen", opts->listen}});
  }

  // Written after both servers are listening: the real port numbers are known by then, and a
  // script that sees the file can connect at once.
  if (!opts->ports_file.empty()) {
    if (auto st = WritePortsFile(opts->ports_file, enroll.Port(), (*server)->Port()); !st) {
      log->Error("write ports file", {core::ErrAttr(st.error())});
      enroll.Stop();
      (*server)->Shutdown();
      return 1;
    }
  }

  // Keeps the command-line order of tasks and state requests, and comes before standard input is
  // read, so work from flags is submitted first.
  for (const Work& w : opts->work) Submit(**server, *log, w);

  // Standard input stays open as long as the caller wants; its end stops nothing.
  AgentServer* srv = server->get();
  std::thread([srv, log] {
    std::string line;
    // n also counts blank lines, because continue still runs the increment, so the number logged
    // matches the line in the input.
    for (int n = 1; std::getline(std::cin, line); ++n) {
      if (core::TrimSpace(line).empty()) continue;
      auto w = ParseWorkLine(line);
      if (!w) {
        // A bad line is reported and skipped; the lines after it are still read.
        log->Error("stdin: line ignored", {{"line", n}, core::ErrAttr(w.error())});
        continue;
      }
      Submit(*srv, *log, *w);
    }
  }).detach();

  // Blocks until SIGINT or SIGTERM arrives or the wanted number of task results is reached.
  stop.Wait();
  // Enrollment ends first, so no agent is newly enrolled while the agent service shuts down.
  enroll.Stop();
  (*server)->Shutdown();
  log->Info("kelpo-devcp stopped");
  return 0;
}

}  // namespace
}  // namespace kelpo::devcp

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = kelpo::devcp::Run(args);
  // _Exit flushes no streams, so without these calls buffered events could be lost.
  std::cout.flush();
  std::cerr.flush();
  // Threads still blocked (standard input, signals) must not meet destroyed statics.
  std::_Exit(status);
}

// Task log streaming through the connection client. An agent process (client::Client
// with a task::Runner whose one handler runs a child through system::Exec with the
// task's log callback) gets 1, 8 or 64 tasks at once, whose children print 200,000
// lines of 80 bytes between them; a minimal mutual-TLS AgentService in this process
// times each run from the first dispatch to the last TaskResult. Against it, a bare
// writer process sends the same TaskLog messages on one stream with one blocking
// Write each, task after task; a second bare writer marks all but its last write with
// the buffer hint, the ceiling of the transport and of this server. The server checks
// every line and its order within its task, and counts the TCP segments that carried
// each run, which shows whether writes were coalesced. The agent's own CPU time per
// line is read from /proc, and its peak RSS during its runs against its idle
// connected RSS. This binary is its own agent, writers and line generator.
#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/compare.h"
#include "bench/dev_control_plane.h"
#include "bench/process.h"
#include "cmd/kelpo-devcp/agent_server.h"
#include "internal/agent/client/client.h"
#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/testing/child_process.h"
#include "internal/testing/stub_task.h"
#include "internal/testing/temp_dir.h"
#include "kelpo/v1/agent.grpc.pb.h"

namespace {

namespace v1 = kelpo::v1;
using SteadyClock = std::chrono::steady_clock;
using ServerStream = grpc::ServerReaderWriter<v1::ConnectResponse, v1::ConnectRequest>;

constexpr size_t kLines = 200'000;  // per run, shared evenly by its tasks
// Tasks at once in a run: one, a few, and as many as a busy node may start together.
constexpr size_t kTaskCounts[] = {1, 8, 64};
constexpr size_t kLineSize = 80;        // bytes of text per line, without its line end
constexpr size_t kDigits = 8;           // each line starts with its number
constexpr size_t kLinesPerWrite = 800;  // the generator's writes, just under 64 KiB
constexpr int kRepetitions = 5;
constexpr auto kRunTimeout = std::chrono::seconds(120);
// Children stop by themselves after this, should nobody end them.
constexpr auto kChildLifetime = std::chrono::minutes(10);
// Goals, as the agent's rate over the bare writer's: with one task, what it reached
// before lines were handed on in batches (coalesced writes); with 64, at least par.
constexpr double kGoalRatioOneTask = 2.0;
constexpr double kGoalRatioManyTasks = 1.0;
constexpr size_t kManyTasks = 64;
constexpr double kGoalPeakAboveIdleMiB = 16.0;

// The Register's agent_version names each writer to the server.
constexpr char kAgent[] = "agent";
constexpr char kBare[] = "bare";
constexpr char kBareHinted[] = "bare-hinted";

const std::string& filler() {
  static const std::string f = [] {
    std::string s;
    for (size_t i = 0; i < kLineSize - kDigits; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  return f;
}

void appendLine(std::string& out, size_t i) {
  char num[kDigits + 1];
  std::snprintf(num, sizeof num, "%0*zu", static_cast<int>(kDigits), i);
  out.append(num, kDigits);
  out += filler();
}

// isLine: line is line number i as the generator prints it.
bool isLine(const std::string& line, size_t i) {
  if (line.size() != kLineSize) return false;
  size_t n = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + kDigits, n);
  return ec == std::errc() && end == line.data() + kDigits && n == i &&
         line.compare(kDigits, std::string::npos, filler()) == 0;
}

// --produce N: the task's child.
int produce(size_t lines) {
  std::string block;
  size_t i = 0;
  while (i < lines) {
    block.clear();
    for (size_t j = 0; j < kLinesPerWrite && i < lines; ++j, ++i) {
      appendLine(block, i);
      block += '\n';
    }
    size_t done = 0;
    while (done < block.size()) {
      ssize_t w = ::write(1, block.data() + done, block.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return 1;
      done += static_cast<size_t>(w);
    }
  }
  return 0;
}

struct Tls {
  std::string ca;
  std::string cert;
  std::string key;
};

Tls readTls(const std::string& dir) {
  return Tls{kelpo::bench::ReadFile(dir + "/ca.pem"), kelpo::bench::ReadFile(dir + "/cert.pem"),
             kelpo::bench::ReadFile(dir + "/key.pem")};
}

// The agent's one task: the generator through Exec, every line to the task's log.
std::shared_ptr<const kelpo::task::Task> linesTask(std::string self) {
  return std::make_shared<kelpo::testing::StubTask>(
      "log-lines",
      [self = std::move(self)](
          const kelpo::core::Context& ctx, const kelpo::task::Params& params,
          const kelpo::core::LogFunc& log) -> kelpo::core::Result<std::string> {
        kelpo::system::Exec exec;
        auto st = exec.Run(ctx, log, self, {"--produce", kelpo::task::Param(params, "lines")});
        if (!st) return kelpo::core::Fail(st.error());
        return std::string("{}");
      },
      kelpo::task::RunPolicy{1, std::chrono::minutes(5), std::chrono::seconds(1),
                             std::chrono::seconds(1)});
}

// --agent ADDR DIR: the real connection client serving tasks until it is ended.
int agentSide(const std::string& addr, const std::string& dir) {
  Tls tls = readTls(dir);
  kelpo::enroll::Identity id{tls.cert, tls.key, tls.ca, "bench-node"};
  auto runner = kelpo::task::Runner::NewRunner({linesTask(kelpo::bench::SelfPath())});
  kelpo::client::Options options;
  options.GRPCAddr = addr;
  options.ServerName = "localhost";
  options.AgentVersion = kAgent;
  options.Logger = kelpo::core::Logger::ForFd(kelpo::core::Level::kWarn, 2);
  auto client = kelpo::client::Client::New(id, std::move(runner), std::move(options));
  auto ctx = kelpo::core::Context::WithTimeout(kelpo::core::Context::Background(), kChildLifetime);
  (void)client->Serve(ctx);
  return 0;
}

// --bare ADDR DIR NAME: one stream; for every task, its lines with one blocking Write
// each (all but the last with the buffer hint when NAME is the hinted writer), then
// the result.
int bareSide(const std::string& addr, const std::string& dir, const std::string& name) {
  Tls tls = readTls(dir);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = tls.ca;
  ssl.pem_private_key = tls.key;
  ssl.pem_cert_chain = tls.cert;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel(addr, grpc::SslCredentials(ssl), args);
  auto stub = v1::AgentService::NewStub(channel);
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + kChildLifetime);
  auto stream = stub->Connect(&call);
  const bool hinted = name == kBareHinted;

  v1::ConnectRequest reg;
  reg.mutable_register_()->set_agent_version(name);
  if (!stream->Write(reg)) return 1;
  v1::ConnectResponse in;
  std::string line;
  while (stream->Read(&in)) {
    if (!in.has_task()) continue;
    const std::string id = in.task().task_id();
    size_t lines = std::strtoul(in.task().params().at("lines").c_str(), nullptr, 10);
    for (size_t i = 0; i < lines; ++i) {
      line.clear();
      appendLine(line, i);
      v1::ConnectRequest m;
      v1::TaskLog* l = m.mutable_task_log();
      l->set_task_id(id);
      l->set_line(line);
      grpc::WriteOptions opts;
      if (hinted) opts.set_buffer_hint();
      if (!stream->Write(m, opts)) return 1;
    }
    v1::ConnectRequest r;
    r.mutable_task_result()->set_task_id(id);
    r.mutable_task_result()->set_success(true);
    r.mutable_task_result()->set_result_json("{}");
    if (!stream->Write(r)) return 1;
  }
  (void)stream->Finish();
  return 0;
}

// Outcome is one task as the server saw it.
struct Outcome {
  size_t lines = 0;      // TaskLog messages of the task
  size_t misplaced = 0;  // lines that were not the next expected line of their task
  bool success = false;
  SteadyClock::time_point finished;
};

// Peer is one registered Connect stream.
struct Peer {
  std::string name;
  int port = 0;  // the writer's local port, to find the server's socket
  std::mutex write_mu;
  ServerStream* stream = nullptr;  // null once the call has ended
  // Tasks that have ended, by id; guarded by the server's mutex.
  std::map<std::string, Outcome> outcomes;
};

int peerPort(const std::string& peer) {
  size_t colon = peer.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(peer.c_str() + colon + 1);
}

// The server keeps per message only what the check needs: no copies, no locks.
class Sink final : public v1::AgentService::Service {
 public:
  bool Listen(const kelpo::devcp::ServerTls& tls) {
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = tls.client_ca_pem;
    ssl.pem_key_cert_pairs.push_back({tls.key_pem, tls.cert_chain_pem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    return server_ != nullptr && port_ != 0;
  }
  void Shutdown() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  int Port() const { return port_; }

  grpc::Status Connect(grpc::ServerContext* ctx, ServerStream* stream) override {
    auto peer = std::make_shared<Peer>();
    peer->port = peerPort(ctx->peer());
    peer->stream = stream;
    // Per task of this stream: the next line expected and the lines out of place. The
    // lines of one task mostly come in runs, so the last task's entry is kept at hand
    // (elements of an unordered_map stay where they are).
    struct progress {
      size_t next = 0;
      size_t misplaced = 0;
    };
    std::unordered_map<std::string, progress> tasks;
    const std::string* last_id = nullptr;
    progress* last = nullptr;
    v1::ConnectRequest req;
    while (stream->Read(&req)) {
      switch (req.msg_case()) {
        case v1::ConnectRequest::kTaskLog: {
          const v1::TaskLog& l = req.task_log();
          if (last == nullptr || l.task_id() != *last_id) {
            auto it = tasks.try_emplace(l.task_id()).first;
            last_id = &it->first;
            last = &it->second;
          }
          if (!isLine(l.line(), last->next)) ++last->misplaced;
          ++last->next;
          break;
        }
        case v1::ConnectRequest::kTaskResult: {
          const std::string& id = req.task_result().task_id();
          Outcome o;
          o.finished = SteadyClock::now();
          o.success = req.task_result().success();
          if (auto it = tasks.find(id); it != tasks.end()) {
            o.lines = it->second.next;
            o.misplaced = it->second.misplaced;
            tasks.erase(it);
          }
          last_id = nullptr;
          last = nullptr;
          std::lock_guard lock(mu_);
          peer->outcomes[id] = o;
          cv_.notify_all();
          break;
        }
        case v1::ConnectRequest::kRegister: {
          peer->name = req.register_().agent_version();
          {
            std::lock_guard lock(mu_);
            peers_[peer->name] = peer;
            cv_.notify_all();
          }
          v1::ConnectResponse reply;
          reply.mutable_registered()->set_node_id("bench-node");
          std::lock_guard lock(peer->write_mu);
          stream->Write(reply);
          break;
        }
        default:
          break;
      }
    }
    {
      std::lock_guard lock(peer->write_mu);
      peer->stream = nullptr;
    }
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(peer->name); it != peers_.end() && it->second == peer) {
      peers_.erase(it);
    }
    return grpc::Status::OK;
  }

  bool WaitRegistered(const std::vector<std::string>& names, kelpo::core::Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& n : names) {
        if (!peers_.contains(n)) return false;
      }
      return true;
    });
  }

  std::shared_ptr<Peer> Find(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(name);
    return it == peers_.end() ? nullptr : it->second;
  }

  // Sends `tasks` tasks of `lines` lines each, back to back; their ids, or none when
  // the stream has ended. `sent` is when the first went out.
  std::vector<std::string> Dispatch(Peer& peer, size_t tasks, size_t lines,
                                    SteadyClock::time_point& sent) {
    std::vector<std::string> ids;
    std::lock_guard lock(peer.write_mu);
    if (peer.stream == nullptr) return {};
    sent = SteadyClock::now();
    for (size_t i = 0; i < tasks; ++i) {
      std::string id = fmt::format("t-{}", ++next_task_);
      v1::ConnectResponse msg;
      v1::TaskCommand* cmd = msg.mutable_task();
      cmd->set_task_id(id);
      cmd->set_type("log-lines");
      (*cmd->mutable_params())["lines"] = std::to_string(lines);
      if (!peer.stream->Write(msg)) return {};
      ids.push_back(std::move(id));
    }
    return ids;
  }

  // The outcomes of every task in `ids`, once all have ended; none on a time-out.
  std::optional<std::vector<Outcome>> WaitOutcomes(Peer& peer, const std::vector<std::string>& ids,
                                                   kelpo::core::Duration timeout) {
    std::unique_lock lock(mu_);
    bool all = cv_.wait_for(lock, timeout, [&] {
      return std::all_of(ids.begin(), ids.end(),
                         [&](const std::string& id) { return peer.outcomes.contains(id); });
    });
    if (!all) return std::nullopt;
    std::vector<Outcome> out;
    for (const auto& id : ids) out.push_back(peer.outcomes.extract(id).mapped());
    return out;
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::atomic<uint64_t> next_task_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
};

// portOf gives the port of an IPv4 or IPv6 socket address, or -1.
int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// segmentsIn counts the data segments received on this process's TCP socket from
// peer_port to local_port: how many transport writes reached the server. gRPC may
// serve 127.0.0.1 on an IPv6 socket with a mapped address, so both families count.
std::optional<uint64_t> segmentsIn(int local_port, int peer_port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  std::optional<uint64_t> found;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    struct stat st;
    if (e->d_name[0] == '.' || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage self{}, other{};
    socklen_t len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        portOf(self) != local_port) {
      continue;
    }
    len = sizeof other;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &len) != 0 ||
        portOf(other) != peer_port) {
      continue;
    }
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) found = info.tcpi_data_segs_in;
    break;
  }
  ::closedir(d);
  return found;
}

Sink* sink = nullptr;
pid_t agentPid = 0;

// Per benchmark, over its runs: messages per TCP segment, the agent's own CPU time per
// line in microseconds, and whether every run arrived whole and in order.
std::map<std::string, std::vector<double>> perSegment;
std::map<std::string, std::vector<double>> cpuPerLine;
std::map<std::string, bool> allInOrder;

// The agent's own threads' CPU time in seconds, without its children's (the
// generators); none for a bare writer.
std::optional<double> agentCPU(const std::string& writer) {
  if (writer != kAgent) return std::nullopt;
  std::optional<kelpo::bench::CPU> cpu = kelpo::bench::ProcessCPU(agentPid);
  if (!cpu) return std::nullopt;
  return cpu->self;
}

void runTasks(benchmark::State& state, const std::string& bm, const std::string& writer,
              size_t tasks) {
  const size_t each = kLines / tasks;
  for (auto _ : state) {
    std::shared_ptr<Peer> peer = sink->Find(writer);
    if (!peer) {
      state.SkipWithError("writer not connected");
      break;
    }
    std::optional<uint64_t> segs0 = segmentsIn(sink->Port(), peer->port);
    std::optional<double> cpu0 = agentCPU(writer);
    SteadyClock::time_point sent;
    std::vector<std::string> ids = sink->Dispatch(*peer, tasks, each, sent);
    if (ids.size() != tasks) {
      state.SkipWithError("tasks not sent");
      break;
    }
    std::optional<std::vector<Outcome>> outs = sink->WaitOutcomes(*peer, ids, kRunTimeout);
    if (!outs) {
      state.SkipWithError("not every task result arrived");
      break;
    }
    std::optional<uint64_t> segs1 = segmentsIn(sink->Port(), peer->port);
    std::optional<double> cpu1 = agentCPU(writer);
    SteadyClock::time_point finished = sent;
    std::string why;
    for (const Outcome& o : *outs) {
      finished = std::max(finished, o.finished);
      if (why.empty() && (!o.success || o.lines != each || o.misplaced != 0)) {
        why = fmt::format("success={} lines={} of {} misplaced={}", o.success, o.lines, each,
                          o.misplaced);
      }
    }
    allInOrder.try_emplace(bm, true).first->second &= why.empty();
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(finished - sent).count());
    if (segs0 && segs1 && *segs1 > *segs0) {
      double per = static_cast<double>(each * tasks) / static_cast<double>(*segs1 - *segs0);
      perSegment[bm].push_back(per);
      state.counters["msgs_per_segment"] = per;
    }
    if (cpu0 && cpu1) {
      double us = (*cpu1 - *cpu0) * 1e6 / static_cast<double>(each * tasks);
      cpuPerLine[bm].push_back(us);
      state.counters["cpu_us_per_line"] = us;
    }
  }
}

std::string benchName(const char* writer, size_t tasks) {
  return fmt::format("{}_{}tasks", writer, tasks);
}

// Every writer at every task count, but the ceiling only with one task.
void registerRuns() {
  auto add = [](const char* bm, const char* writer, size_t tasks) {
    std::string name = benchName(bm, tasks);
    benchmark::RegisterBenchmark(name.c_str(), runTasks, name, std::string(writer), tasks)
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (size_t tasks : kTaskCounts) {
    add("BM_Agent", kAgent, tasks);
    add("BM_BareWriter", kBare, tasks);
  }
  add("BM_BareWriterHinted", kBareHinted, 1);
}

double medianOf(const std::map<std::string, std::vector<double>>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() || it->second.empty() ? 0 : kelpo::bench::median(it->second);
}

int orchestrate(int argc, char** argv) {
  kelpo::testing::TempDir tmp;
  const std::string& dir = tmp.Path();
  // Only the PKI: the writers take its client certificate, and the service is the Sink.
  kelpo::bench::DevControlPlaneOptions options;
  options.node = "bench-node";
  options.agent_servers = 0;
  auto cp = kelpo::bench::DevControlPlane::Start(dir, std::move(options));
  if (!cp || !cp->WriteClientIdentity(dir)) return 1;

  Sink server;
  if (!server.Listen(cp->PKI().ServerTls())) {
    std::fprintf(stderr, "server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  sink = &server;
  const std::string addr = fmt::format("127.0.0.1:{}", server.Port());
  const std::string self = kelpo::bench::SelfPath();
  kelpo::testing::ChildProcess agent(self, {"--agent", addr, dir});
  kelpo::testing::ChildProcess bare(self, {"--bare", addr, dir, kBare});
  kelpo::testing::ChildProcess hinted(self, {"--bare", addr, dir, kBareHinted});
  auto stop = [&] {
    for (auto* child : {&agent, &bare, &hinted}) child->Kill();
    server.Shutdown();
  };
  if (!agent.Started() || !bare.Started() || !hinted.Started() ||
      !server.WaitRegistered({kAgent, kBare, kBareHinted}, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the writers did not register within 30 s\n");
    stop();
    for (auto* child : {&agent, &bare, &hinted}) std::fputs(child->Stderr().c_str(), stderr);
    return 1;
  }

  // Idle connected: registered, nothing to do. Its peak is then started afresh, so
  // that VmHWM afterwards is the peak of the runs.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::optional<long> idle = kelpo::bench::StatusField(agent.Pid(), "VmRSS");
  bool reset = kelpo::bench::ResetPeakRSS(agent.Pid());
  agentPid = agent.Pid();

  registerRuns();
  std::map<std::string, std::vector<double>> nanos = kelpo::bench::RunInterleaved(argc, argv);

  std::optional<long> peak = kelpo::bench::StatusField(agent.Pid(), reset ? "VmHWM" : "VmRSS");
  std::optional<long> after = kelpo::bench::StatusField(agent.Pid(), "VmRSS");
  stop();

  auto rate = [](double ns) { return ns == 0 ? 0 : static_cast<double>(kLines) / (ns / 1e9); };
  std::printf("\n%zu lines of %zu bytes per run, shared by its tasks; %d runs each, medians:\n",
              kLines, kLineSize, kRepetitions);
  std::printf(
      "  tasks  agent msg/s  bare msg/s  agent/bare  agent CPU us/line  msgs per TCP segment "
      "(agent, bare)\n");
  std::map<size_t, double> ratios;
  for (size_t tasks : kTaskCounts) {
    const std::string a = benchName("BM_Agent", tasks), b = benchName("BM_BareWriter", tasks);
    double agent_ns = medianOf(nanos, a), bare_ns = medianOf(nanos, b);
    if (agent_ns == 0 || bare_ns == 0) {
      std::printf("  %5zu  missing results: the comparison cannot be made\n", tasks);
      continue;
    }
    ratios[tasks] = bare_ns / agent_ns;
    std::printf("  %5zu  %11.0f  %10.0f  %9.2fx  %17.2f  %6.1f, %.1f\n", tasks, rate(agent_ns),
                rate(bare_ns), ratios[tasks], medianOf(cpuPerLine, a), medianOf(perSegment, a),
                medianOf(perSegment, b));
  }
  const std::string ceiling = benchName("BM_BareWriterHinted", 1);
  if (double hinted_ns = medianOf(nanos, ceiling); hinted_ns > 0) {
    std::printf(
        "  bare writer with the buffer hint (ceiling), one task: %.0f msg/s, %.1f msgs per "
        "TCP segment\n",
        rate(hinted_ns), medianOf(perSegment, ceiling));
  }
  bool met = true;
  for (auto [tasks, goal] :
       {std::pair{size_t{1}, kGoalRatioOneTask}, std::pair{kManyTasks, kGoalRatioManyTasks}}) {
    auto it = ratios.find(tasks);
    bool ok = it != ratios.end() && it->second >= goal;
    met = met && ok;
    std::printf("agent / bare writer with %zu task%s: %s (goal: at least %.2fx) %s\n", tasks,
                tasks == 1 ? "" : "s",
                it == ratios.end() ? "unknown" : fmt::format("{:.2f}x", it->second).c_str(), goal,
                ok ? "met" : "NOT MET");
  }
  std::printf("log streaming goals: %s\n", met ? "met" : "NOT MET");

  double agent_per_seg = medianOf(perSegment, benchName("BM_Agent", 1));
  double bare_per_seg = medianOf(perSegment, benchName("BM_BareWriter", 1));
  bool coalesced = agent_per_seg > 2 * std::max(bare_per_seg, 1.0);
  std::printf(
      "agent writes coalesced with one task (more than twice the messages per segment of the "
      "bare writer): %s\n",
      agent_per_seg == 0 ? "unknown (segments not counted)"
      : coalesced        ? "yes"
                         : "NO");

  bool ordered = !allInOrder.empty();
  for (const auto& [bm, whole] : allInOrder) ordered = ordered && whole;
  std::printf("every line arrived, in order within its task, in every run: %s\n",
              ordered ? "yes" : "NO");

  if (idle && peak) {
    double above = kelpo::bench::MiB(*peak - *idle);
    std::printf(
        "agent RSS: idle connected %.1f MiB, peak during runs %.1f MiB%s, after %.1f "
        "MiB; peak above idle %.1f MiB (goal: at most %.0f MiB) %s\n",
        kelpo::bench::MiB(*idle), kelpo::bench::MiB(*peak),
        reset ? "" : " (VmHWM not resettable: RSS at the end)",
        kelpo::bench::MiB(after.value_or(0)), above, kGoalPeakAboveIdleMiB,
        above <= kGoalPeakAboveIdleMiB ? "met" : "NOT MET");
  } else {
    std::printf("agent RSS could not be read\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--produce") {
    return produce(std::strtoul(args[1].c_str(), nullptr, 10));
  }
  if (args.size() == 3 && args[0] == "--agent") return agentSide(args[1], args[2]);
  if (args.size() == 4 && args[0] == "--bare") return bareSide(args[1], args[2], args[3]);
  return orchestrate(argc, argv);
}

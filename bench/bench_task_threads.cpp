// Task worker threads: how deep the handlers' stacks go, and what thousands of
// long-running tasks cost. The real connection client runs in this process against
// the development control plane's agent service on an ephemeral port of 127.0.0.1.
//
// First, every handler of the catalogue runs once on a task worker of the client, and
// a state request on a state-request worker, to measure the deepest stack each needs:
// on entry the handler paints the unused stack below it, and when the worker thread
// ends (after the result went out: protobuf building, logging, the send queue) the
// lowest byte written is read back. Handlers that would change the machine
// (apt-upgrade, reboot, shutdown) run their commands through the real command runner
// as echo lines instead; apt-list and collect-node-facts run for real (both only
// read).
//
// Then --tasks tasks are started at once, each waiting until its connection ends, and
// the process's threads, VmSize and VmRSS are printed idle and with all of them
// running, before the connection is dropped and they end.
//
// usage: bench_task_threads [--tasks N] [--default-malloc] [--skip-stacks]
//   --tasks           long-running tasks started at once (default 3000)
//   --default-malloc  leave glibc's allocator settings as they are, as the agent did
//                     before it tuned them
//   --skip-stacks     only the long-running tasks
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/dev_control_plane.h"
#include "bench/process.h"
#include "internal/agent/apt/apt.h"
#include "internal/agent/client/client.h"
#include "internal/agent/facts/collect_task.h"
#include "internal/agent/facts/facts.h"
#include "internal/agent/power/power.h"
#include "internal/agent/system/commander.h"
#include "internal/core/memory.h"
#include "internal/core/thread.h"
#include "internal/testing/temp_dir.h"

namespace {

namespace devcp = kelpo::devcp;
namespace core = kelpo::core;
namespace task = kelpo::task;
using namespace std::chrono_literals;

constexpr auto kPatience = 120s;

// ---- Stack high-water marks ----

constexpr std::uint64_t kPaint = 0x5ca1ab1e5ca1ab1eULL;
// Left unpainted just below the painting frame, for the painting itself.
constexpr std::size_t kPaintGap = 4096;

struct StackRange {
  char* low = nullptr;  // lowest usable address, above the guard
  char* top = nullptr;  // the end of the block: the stack size requested ends here
};

StackRange ownStack() {
  StackRange r;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return r;
  void* addr = nullptr;
  std::size_t size = 0;
  ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  r.low = static_cast<char*>(addr);
  r.top = r.low + size;
  return r;
}

std::mutex marksMu;
std::map<std::string, std::size_t> marks;  // deepest use by what ran, in bytes
std::size_t workerStackSeen = 0;

void record(const std::string& what, std::size_t used, std::size_t stack_size) {
  std::lock_guard lock(marksMu);
  auto& m = marks[what];
  m = std::max(m, used);
  workerStackSeen = stack_size;
}

// StackProbe paints the unused part of this thread's stack below the caller and, when
// the thread ends, records how deep the thread went below that point: whatever ran
// after the handler returned (the result, its log line) is included, since thread
// exit destroys thread-local objects before the stack is given back.
class StackProbe {
 public:
  __attribute__((noinline)) static void Arm(const std::string& what) {
    StackProbe& p = instance;
    p.range_ = ownStack();
    if (p.range_.low == nullptr) return;
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    char* limit = reinterpret_cast<char*>((here - kPaintGap) & ~std::uintptr_t{7});
    paint(p.range_.low, limit);
    p.limit_ = limit;
    p.what_ = what;
  }

  ~StackProbe() {
    if (limit_ == nullptr) return;
    const auto* w = reinterpret_cast<const std::uint64_t*>(range_.low);
    const auto* end = reinterpret_cast<const std::uint64_t*>(limit_);
    while (w < end && *w == kPaint) ++w;
    // Nothing written below the painted limit: the use reached the limit at most.
    const char* deepest = reinterpret_cast<const char*>(w);
    record(what_, static_cast<std::size_t>(range_.top - deepest),
           static_cast<std::size_t>(range_.top - range_.low));
  }

 private:
  __attribute__((noinline)) static void paint(char* low, char* limit) {
    for (auto* w = reinterpret_cast<volatile std::uint64_t*>(low);
         w < reinterpret_cast<volatile std::uint64_t*>(limit); ++w) {
      *w = kPaint;
    }
  }

  static thread_local StackProbe instance;
  StackRange range_;
  char* limit_ = nullptr;
  std::string what_;
};
thread_local StackProbe StackProbe::instance;

// Probed runs a handler of the catalogue with its stack measured; `limit`, when set,
// ends the handler's context after that long (the power handlers wait for the node to
// go down until then).
class Probed : public task::Task, public task::Policied {
 public:
  Probed(std::shared_ptr<const task::Task> inner, core::Duration limit = {})
      : inner_(std::move(inner)), limit_(limit) {}
  std::string Type() const override { return inner_->Type(); }
  task::RunPolicy Policy() const override { return {.MaxAttempts = 1}; }
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override {
    StackProbe::Arm(Type());
    if (limit_ <= core::Duration::zero()) return inner_->Run(ctx, params, log);
    core::Context limited = core::Context::WithTimeout(ctx, limit_);
    auto result = inner_->Run(limited, params, log);
    limited.Cancel();
    return result;
  }

 private:
  std::shared_ptr<const task::Task> inner_;
  core::Duration limit_;
};

// EchoCommander runs every command through the real command runner as an echo of its
// program and arguments, so that nothing on the machine changes.
class EchoCommander : public kelpo::system::Commander {
 public:
  core::Status Run(const core::Context& ctx, const core::LogFunc& log, const std::string& program,
                   const std::vector<std::string>& args) const override {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    return exec_.Run(ctx, log, "echo", words);
  }

 private:
  kelpo::system::Exec exec_;
};

// A state document of this node's facts, as a state producer would build one.
class FactsDoc : public kelpo::nodestate::State {
 public:
  explicit FactsDoc(std::string payload) : payload_(std::move(payload)) {}
  std::string Digest() const override { return std::string(64, '0'); }
  core::Result<std::string> Payload() const override { return payload_; }

 private:
  std::string payload_;
};

class ProbedState : public kelpo::client::StateSource {
 public:
  std::map<std::string, std::string> Digests() const override { return {}; }
  void RequestReport(const core::Context&, const std::vector<std::string>& domains,
                     const kelpo::client::ReportFunc& report) override {
    StackProbe::Arm("state request");
    for (const auto& d : domains) {
      report(d, std::make_shared<FactsDoc>(
                    kelpo::facts::CollectFactsJSON(kelpo::facts::DefaultSources())));
    }
  }
  void Run(const core::Context& ctx, const kelpo::client::ReportFunc&) override { ctx.Wait(); }
};

// ---- Long-running tasks ----

std::atomic<int> waiting{0};
std::atomic<int> ended{0};

class WaitTask : public task::Task, public task::Policied {
 public:
  std::string Type() const override { return "wait"; }
  task::RunPolicy Policy() const override { return {.MaxAttempts = 1}; }
  core::Result<std::string> Run(const core::Context& ctx, const task::Params&,
                                const core::LogFunc&) const override {
    waiting.fetch_add(1);
    ctx.Wait();
    ended.fetch_add(1);
    return core::Fail(*ctx.Err());
  }
};

struct Figures {
  long threads = 0;
  long vm_size_kb = 0;
  long vm_rss_kb = 0;
};

Figures measure() {
  return {kelpo::bench::StatusField(0, "Threads").value_or(0),
          kelpo::bench::StatusField(0, "VmSize").value_or(0),
          kelpo::bench::StatusField(0, "VmRSS").value_or(0)};
}

void print(const char* when, const Figures& f) {
  std::printf("  %-34s threads %5ld   VmSize %9.1f MiB   VmRSS %7.1f MiB\n", when, f.threads,
              kelpo::bench::MiB(f.vm_size_kb), kelpo::bench::MiB(f.vm_rss_kb));
}

size_t results(const devcp::AgentServer& server) {
  auto events = server.Events();
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
    return e.kind == devcp::Event::Kind::kTaskResult;
  }));
}

bool waitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 3000;
  bool default_malloc = false;
  bool skip_stacks = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tasks") == 0 && i + 1 < argc) {
      tasks = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--default-malloc") == 0) {
      default_malloc = true;
    } else if (std::strcmp(argv[i], "--skip-stacks") == 0) {
      skip_stacks = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_task_threads [--tasks N] [--default-malloc] [--skip-stacks]\n");
      return 2;
    }
  }
  // As the agent's entry does, before any thread starts.
  if (!default_malloc) core::TuneMalloc();

  kelpo::testing::TempDir tmp;
  // The client connects with the PKI's client certificate: no enrollment endpoint.
  auto cp =
      kelpo::bench::DevControlPlane::Start(tmp.Path(), kelpo::bench::DevControlPlaneOptions{});
  if (!cp) return 1;
  devcp::AgentServer& server = cp->Server();
  const devcp::CertAndKey& node = cp->PKI().Client();

  auto echo = std::make_shared<EchoCommander>();
  auto upgrade = std::make_shared<kelpo::apt::Task>();
  upgrade->Cmd = echo;
  upgrade->RebootRequiredPath = tmp.Path() + "/reboot-required";
  auto reboot = std::make_shared<kelpo::power::Task>();
  reboot->Cmd = echo;
  auto shutdown = std::make_shared<kelpo::power::ShutdownTask>();
  shutdown->Cmd = echo;
  auto facts = std::make_shared<kelpo::facts::CollectTask>();
  facts->Sources = kelpo::facts::DefaultSources();
  auto registry = task::Runner::NewRunner({
      std::make_shared<Probed>(facts),
      std::make_shared<Probed>(std::make_shared<kelpo::apt::ListTask>()),
      std::make_shared<Probed>(upgrade),
      std::make_shared<Probed>(reboot, 500ms),
      std::make_shared<Probed>(shutdown, 500ms),
      std::make_shared<WaitTask>(),
  });

  kelpo::client::Options o;
  o.GRPCAddr = cp->Addr();
  o.ServerName = "localhost";
  o.AgentVersion = "bench";
  o.State = std::make_shared<ProbedState>();
  // Every record is formatted and written, as at the agent's debug level.
  o.Logger = core::Logger::ForFd(core::Level::kDebug, ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto client = kelpo::client::Client::New(
      {node.CertPEM, node.KeyPEM, cp->PKI().CAPEM(), "bench-node"}, std::move(registry), o);
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  std::thread serve([&] { (void)client->Serve(ctx); });
  auto stop = [&] {
    ctx.Cancel();
    serve.join();
  };

  if (!cp->WaitForEvent(
          [](const devcp::Event& e) { return e.kind == devcp::Event::Kind::kRegister; },
          kPatience)) {
    std::fprintf(stderr, "the client did not register\n");
    stop();
    return 1;
  }

  if (!skip_stacks) {
    const char* types[] = {"collect-node-facts", "apt-list", "apt-upgrade", "reboot", "shutdown"};
    for (const char* type : types) {
      size_t before = results(server);
      server.Dispatch(type, {});
      if (!waitUntil([&] { return results(server) > before; })) {
        std::fprintf(stderr, "no result for %s\n", type);
        stop();
        return 1;
      }
    }
    server.RequestStateReport({"facts"});
    // Thread-local probes record as their threads end, a moment after the result.
    if (!waitUntil([&] {
          std::lock_guard lock(marksMu);
          return marks.size() == std::size(types) + 1;
        })) {
      std::fprintf(stderr, "not every worker reported its stack\n");
      stop();
      return 1;
    }
    std::lock_guard lock(marksMu);
    std::printf("worker stack: %zu KiB (kWorkerStackSize %zu KiB)\n", workerStackSeen / 1024,
                kelpo::client::kWorkerStackSize / 1024);
    std::size_t deepest = 0;
    for (const auto& [what, used] : marks) {
      std::printf("  stack high-water mark %-20s %6.1f KiB\n", what.c_str(), used / 1024.0);
      deepest = std::max(deepest, used);
    }
    std::printf("  deepest: %.1f KiB, %.1f%% of the worker stack\n", deepest / 1024.0,
                100.0 * static_cast<double>(deepest) / static_cast<double>(workerStackSeen));
  }

  if (tasks > 0) {
    std::printf("%d tasks that wait until their connection ends%s:\n", tasks,
                default_malloc ? " (glibc's default allocator settings)" : "");
    const Figures idle = measure();
    print("connected, idle", idle);
    const size_t results_before = results(server);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < tasks; ++i) server.Dispatch("wait", {});
    // A worker that could not start fails its task at once; count those too.
    bool all = waitUntil([&] {
      return waiting.load() + static_cast<int>(results(server) - results_before) >= tasks;
    });
    const Figures running = measure();
    const int refused = static_cast<int>(results(server) - results_before);
    std::printf("  %d running, %d refused, after %.2fs\n", waiting.load(), refused,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    print("all running", running);
    std::printf("  per task over idle: VmSize %.1f KiB, VmRSS %.1f KiB\n",
                static_cast<double>(running.vm_size_kb - idle.vm_size_kb) / tasks,
                static_cast<double>(running.vm_rss_kb - idle.vm_rss_kb) / tasks);
    std::printf("  VmSize with all running: %.2f GiB (goal: within 4 GiB) %s\n",
                static_cast<double>(running.vm_size_kb) / (1024.0 * 1024.0),
                running.vm_size_kb <= 4L * 1024 * 1024 && refused == 0 ? "met" : "NOT MET");
    if (!all) {
      std::fprintf(stderr, "not every task started within %llds\n",
                   static_cast<long long>(kPatience.count()));
    }
    server.DropStream();
    bool done = waitUntil([&] { return ended.load() >= waiting.load(); });
    std::this_thread::sleep_for(1s);
    print("connection dropped, tasks ended", measure());
    if (!done) std::fprintf(stderr, "not every task ended\n");
  }
  stop();
  std::fflush(stdout);
  // Workers may still be leaving; statics must not go away under them.
  std::_Exit(0);
}

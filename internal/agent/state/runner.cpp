#include "internal/agent/state/runner.h"

#include <condition_variable>
#include <system_error>
#include <thread>

#include "internal/core/memory.h"
#include "internal/core/thread.h"

namespace kelpo::state {

// schedule is what one Run serves: each domain's debouncer and safety tick, the worker
// collecting it, and the sources' watches. The timers hold it weakly, its workers
// strongly; everything in it is guarded by mu.
struct Runner::schedule : std::enable_shared_from_this<schedule> {
  struct domain {
    std::shared_ptr<debouncer> deb;
    std::unique_ptr<core::Timer> tick;
    bool collecting = false;
    // Firings that came while a collection ran; each is served once after it.
    bool change_due = false;
    bool tick_due = false;
  };

  schedule(std::shared_ptr<state::Manager> m, core::Context c, ReportFunc r, core::Duration p)
      : manager(std::move(m)), ctx(std::move(c)), report(std::move(r)), period(p) {}

  // A debounced change (change) or a safety tick: collects the domain on a worker, or
  // after the collection that is running.
  void fire(const std::string& name, bool change);
  void tick(const std::string& name);
  void collect(const std::string& name, bool change);
  // Ends every timer and watch; then, with wait, waits for the workers to return.
  void end(bool wait);

  const std::shared_ptr<state::Manager> manager;
  const core::Context ctx;
  const ReportFunc report;
  const core::Duration period;
  std::mutex mu;
  std::condition_variable idle;  // a worker has returned
  bool ended = false;
  std::map<std::string, domain> domains;
  std::unique_ptr<Watches> watches;
};

void Runner::schedule::fire(const std::string& name, bool change) {
  {
    std::lock_guard lock(mu);
    if (ended) return;
    domain& d = domains.at(name);
    if (d.collecting) {
      (change ? d.change_due : d.tick_due) = true;
      return;
    }
    d.collecting = true;
  }
  auto st = core::StartDetached(kCollectStackSize, [self = shared_from_this(), name, change] {
    core::SetThreadName("collect " + name);
    self->collect(name, change);
  });
  if (st) return;
  manager->Logger()->Error("state: start worker failed", {core::Attr("err", st.error().Message())});
  std::lock_guard lock(mu);
  domains.at(name).collecting = false;
  idle.notify_all();
}

void Runner::schedule::tick(const std::string& name) {
  fire(name, false);
  std::lock_guard lock(mu);
  if (!ended) domains.at(name).tick->Reset(period);
}

void Runner::schedule::collect(const std::string& name, bool change) {
  for (;;) {
    {
      // A collection allocates much for a short while (a probe's output, its decoded
      // result, the encoded document); the end of the last unit of work gives the free
      // memory back to the system.
      core::WorkToken work = core::BeginWork();
      const bool joined = manager->Collect(ctx, name, false, report);
      // A collection that was already running when the change was signalled may have
      // read the domain before it; the next one cannot have.
      if (joined && change) manager->Collect(ctx, name, false, report);
    }
    std::lock_guard lock(mu);
    domain& d = domains.at(name);
    if (!ended && (d.change_due || d.tick_due)) {
      change = d.change_due;
      (change ? d.change_due : d.tick_due) = false;
      continue;
    }
    d.collecting = false;
    idle.notify_all();
    return;
  }
}

void Runner::schedule::end(bool wait) {
  std::vector<std::unique_ptr<core::Timer>> ticks;
  std::vector<std::shared_ptr<debouncer>> debs;
  std::unique_ptr<Watches> w;
  {
    std::lock_guard lock(mu);
    ended = true;
    for (auto& [name, d] : domains) {
      ticks.push_back(std::move(d.tick));
      debs.push_back(std::move(d.deb));
    }
    w = std::move(watches);
  }
  // Outside mu: destroying a timer waits for a call of it in progress, which takes mu.
  w.reset();
  for (auto& deb : debs) deb->Stop();
  ticks.clear();
  if (!wait) return;
  std::unique_lock lock(mu);
  idle.wait(lock, [this] {
    for (const auto& [name, d] : domains) {
      if (d.collecting) return false;
    }
    return true;
  });
}

core::Duration Runner::debounce() const {
  return Debounce > core::Duration::zero() ? Debounce : kDefaultDebounce;
}

core::Duration Runner::safetyTick() const {
  return SafetyTick > core::Duration::zero() ? SafetyTick : kDefaultSafetyTick;
}

void Runner::Run(const core::Context& ctx, const ReportFunc& report) {
  {
    core::WorkToken work = core::BeginWork();
    Manager->Prime(ctx);
  }
  std::shared_ptr<core::EventLoop> loop = Loop;
  if (!loop) {
    auto made = core::EventLoop::New();
    if (!made) {
      // Server requests still collect.
      Manager->Logger()->Error("state: start event loop failed", {core::ErrAttr(made.error())});
      ctx.Wait();
      return;
    }
    loop = std::move(*made);
  }
  const std::shared_ptr<core::TimeSource> clock = Clock ? Clock : loop->Clock();
  auto s = std::make_shared<schedule>(Manager, ctx, report, safetyTick());
  std::weak_ptr<schedule> weak = s;
  std::vector<std::thread> threads;
  {
    // Held while setting up, so that an end of ctx on another thread finds all of it.
    std::lock_guard lock(s->mu);
    for (const auto& name : Manager->Domains()) {
      schedule::domain& d = s->domains[name];
      d.deb = std::make_shared<debouncer>(debounce(), clock, kDefaultMaxWait, [weak, name] {
        if (auto p = weak.lock()) p->fire(name, true);
      });
      d.tick = clock->AfterFunc(safetyTick(), [weak, name] {
        if (auto p = weak.lock()) p->tick(name);
      });
      std::lock_guard debs(mu_);
      debouncers_[name] = d.deb;
    }
    s->watches = std::make_unique<Watches>(loop);
    for (const auto& source : Sources) {
      auto signal = [this, domain = source->Domain()] { trigger(domain); };
      if (source->Attachable()) {
        (void)source->Attach(*s->watches, signal);
        continue;
      }
      try {
        threads.emplace_back([ctx, source, signal] {
          core::SetThreadName("kelpo-source");
          source->Run(ctx, signal);
        });
      } catch (const std::system_error& e) {
        Manager->Logger()->Error("state: start worker failed",
                                 {core::Attr("err", core::ErrnoText(e.code().value()))});
      }
    }
  }
  if (!Loop) {
    loop->Run(ctx);
  } else if (threads.empty()) {
    // The schedule ends on the loop, after the work already posted to it.
    schedule_ = s;
    end_ = ctx.OnDone([weak, loop] {
      loop->Post([weak] {
        if (auto p = weak.lock()) p->end(false);
      });
    });
    return;
  } else {
    ctx.Wait();
  }
  s->end(true);
  for (auto& t : threads) t.join();
}

void Runner::trigger(const std::string& domain) {
  std::shared_ptr<debouncer> deb;
  {
    std::lock_guard lock(mu_);
    auto it = debouncers_.find(domain);
    if (it == debouncers_.end()) return;
    deb = it->second;
  }
  deb->Signal();
}

void Runner::RequestReport(const core::Context& ctx, const std::vector<std::string>& domains,
                           const ReportFunc& report) {
  Manager->RequestReport(ctx, domains, report);
}

std::map<std::string, std::string> Runner::Digests() const { return Manager->Digests(); }

}  // namespace kelpo::state

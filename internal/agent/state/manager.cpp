/*
 * Collects state documents on request and lets concurrent asks for one domain share a single run.
 * An ask enters through join, which finds or creates the domain's flight under mu_; whoever
 * created it must run fly, as nothing else completes it. fly calls the producer unlocked, compares
 * digests under mu_, then hands the outcome to each ask's callback. An ask whose context ends goes
 * through leave, and the last one to do so cancels the flight. Collect and RequestReport build on
 * this path, differing in how many flights they run and on which threads.
 */
#include "internal/agent/state/manager.h"

#include <fmt/format.h>

#include <atomic>

#include "internal/core/memory.h"
#include "internal/core/thread.h"

namespace kelpo::state {

struct Manager::outcome {
  // Null when the collection failed.
  std::shared_ptr<const nodestate::State> doc;
  bool changed = false;
};

// flight is one collection of one domain and the asks that share it.
struct Manager::flight {
  // Built on the background context rather than an ask's, so one ask ending does not end the run
  // for the others. The deadline counts from here, in join, not from the start of fly. cancel must
  // be declared before ctx, which is derived from it.
  flight(std::string d, std::shared_ptr<const Producer> p, bool f, core::Duration timeout)
      : domain(std::move(d)),
        producer(std::move(p)),
        force(f),
        cancel(core::Context::WithCancel(core::Context::Background())),
        ctx(core::Context::WithTimeout(cancel, timeout)) {}

  const std::string domain;
  const std::shared_ptr<const Producer> producer;
  const bool force;
  // Cancelled when every ask has withdrawn; the producer runs under ctx, which adds
  // the deadline.
  const core::Context cancel;
  const core::Context ctx;
  // Guarded by the manager's mu_.
  int live = 0;  // asks whose context still runs
  // Set when the last ask left before the end; fly then drops even a good document.
  bool abandoned = false;
  // Once set, leave does nothing and join keeps no further withdrawal handle.
  bool done = false;
  std::vector<Then> then;
  std::vector<core::OnDoneHandle> withdrawals;
};

std::shared_ptr<Manager> Manager::NewManager(std::shared_ptr<core::Logger> logger,
                                             std::vector<std::shared_ptr<const Producer>> producers,
                                             core::Duration collect_timeout) {
  return std::shared_ptr<Manager>(
      new Manager(std::move(logger), std::move(producers), collect_timeout));
}

Manager::Manager(std::shared_ptr<core::Logger> logger,
                 std::vector<std::shared_ptr<const Producer>> producers,
                 core::Duration collect_timeout)
    : log_(logger ? std::move(logger) : core::DefaultLogger()),
      collect_timeout_(collect_timeout > core::Duration::zero() ? collect_timeout
                                                                : kDefaultCollectTimeout) {
  for (auto& p : producers) {
    if (p) producers_.insert_or_assign(p->Domain(), std::move(p));
  }
}

std::vector<std::string> Manager::Domains() const {
  std::vector<std::string> out;
  for (std::string_view d : nodestate::kDomains) {
    // A producer whose domain is not in kDomains is left out here, and so of Prime, though Collect
    // still finds it by name.
    if (producers_.contains(d)) out.emplace_back(d);
  }
  return out;
}

void Manager::Prime(const core::Context& ctx) {
  for (const auto& d : Domains()) Collect(ctx, d, false, nullptr);
}

std::map<std::string, std::string> Manager::Digests() const {
  std::lock_guard lock(mu_);
  return {digests_.begin(), digests_.end()};
}

int Manager::Asks(std::string_view domain) const {
  std::lock_guard lock(mu_);
  auto it = flights_.find(domain);
  return it == flights_.end() ? 0 : it->second->live;
}

std::pair<std::shared_ptr<Manager::flight>, bool> Manager::join(
    const core::Context& ctx, const std::shared_ptr<const Producer>& producer, bool force,
    Then then) {
  std::shared_ptr<flight> f;
  bool made = false;
  {
    std::lock_guard lock(mu_);
    const std::string domain = producer->Domain();
    if (auto it = flights_.find(domain); it != flights_.end()) {
      f = it->second;
    } else {
      f = std::make_shared<flight>(domain, producer, force, collect_timeout_);
      flights_.emplace(domain, f);
      made = true;
    }
    // Counted before the withdrawal is registered below, since leave may run at once and would
    // otherwise take live below zero.
    ++f->live;
    f->then.push_back(std::move(then));
  }
  // Runs at once, here, when ctx has ended already; the lock is not held for it.
  core::OnDoneHandle withdrawal = ctx.OnDone([self = shared_from_this(), f] { self->leave(f); });
  {
    std::lock_guard lock(mu_);
    // If the run ended in between, fly has already taken the list and nobody would clear it; the
    // handle is dropped here instead.
    if (!f->done) f->withdrawals.push_back(std::move(withdrawal));
  }
  return {f, made};
}

void Manager::leave(const std::shared_ptr<flight>& f) {
  {
    std::lock_guard lock(mu_);
    if (f->done || --f->live > 0) return;
    // Nobody waits for it any more; a later ask starts afresh rather than join a
    // collection that is being cancelled.
    f->abandoned = true;
    if (auto it = flights_.find(f->domain); it != flights_.end() && it->second == f) {
      flights_.erase(it);
    }
  }
  f->cancel.Cancel();
}

void Manager::fly(const std::shared_ptr<flight>& f) {
  core::WorkToken work = core::BeginWork();
  auto doc = f->producer->Collect(f->ctx, f->force);
  if (!doc) {
    // The context tells a timeout from other failures, since the producer may wrap its error in
    // its own text.
    const std::optional<core::Error> ended = f->ctx.Err();
    if (ended && ended->Is(core::ErrorKind::kDeadlineExceeded)) {
      log_->Warn("state: collect timed out",
                 {core::Attr("domain", f->domain), core::Attr("timeout", collect_timeout_),
                  core::ErrAttr(doc.error())});
    } else {
      log_->Warn("state: collect failed",
                 {core::Attr("domain", f->domain), core::ErrAttr(doc.error())});
    }
  } else {
    KELPO_CHECK(*doc != nullptr, fmt::format("the {} producer gave no document", f->domain));
  }
  std::string digest = doc ? (*doc)->Digest() : std::string();
  outcome out;
  std::vector<Then> then;
  std::vector<core::OnDoneHandle> withdrawals;
  {
    std::lock_guard lock(mu_);
    // An abandoned run may finish after a newer one of the same domain, so its digest must not
    // overwrite the table.
    if (doc && !f->abandoned) {
      out.doc = std::move(*doc);
      auto [at, inserted] = digests_.try_emplace(f->domain, digest);
      // No entry counts as changed; after that, "a" then "a" is unchanged and "a" then "b" is
      // changed.
      out.changed = inserted || at->second != digest;
      at->second = std::move(digest);
    }
    // After leave, the slot may already hold a newer flight, which must stay.
    if (auto it = flights_.find(f->domain); it != flights_.end() && it->second == f) {
      flights_.erase(it);
    }
    f->done = true;
    then.swap(f->then);
    withdrawals.swap(f->withdrawals);
  }
  withdrawals.clear();
  f->cancel.Cancel();  // its deadline's timer goes with it
  for (const Then& t : then) t(out);
}

bool Manager::Collect(const core::Context& ctx, std::string_view domain, bool force,
                      const ReportFunc& report) {
  auto it = producers_.find(domain);
  if (it == producers_.end()) return false;
  // Ends when the collection has answered this ask, or with ctx.
  core::Context answered = core::Context::WithCancel(ctx);
  auto [f, made] = join(ctx, it->second, force,
                        [answered, report, force, d = std::string(domain)](const outcome& o) {
                          if (o.doc && report && (o.changed || force) && !answered.Done()) {
                            report(d, o.doc);
                          }
                          // Last, so a joined caller waiting on answered wakes after its report
                          // has returned, unless its own ctx ends first.
                          answered.Cancel();
                        });
  if (made) {
    fly(f);
  } else {
    answered.Wait();
  }
  return !made;
}

void Manager::RequestReport(const core::Context& ctx, const std::vector<std::string>& domains,
                            const ReportFunc& report) {
  std::vector<std::shared_ptr<const Producer>> asked;
  for (const auto& d : domains) {
    if (auto it = producers_.find(d); it != producers_.end()) asked.push_back(it->second);
  }
  if (asked.empty()) return;
  // Ends when every domain has answered, or with ctx.
  core::Context answered = core::Context::WithCancel(ctx);
  // Holds the full count before the first join, as a joined run may count down while the loop goes
  // on. With three domains fetch_sub returns 3, 2, then 1, and the last ends the wait.
  auto pending = std::make_shared<std::atomic<size_t>>(asked.size());
  std::vector<std::shared_ptr<flight>> made;
  for (const auto& p : asked) {
    auto [f, mine] =
        join(ctx, p, true, [answered, pending, report, d = p->Domain()](const outcome& o) {
          if (o.doc && report && !answered.Done()) report(d, o.doc);
          if (pending->fetch_sub(1) == 1) answered.Cancel();
        });
    if (mine) made.push_back(std::move(f));
  }
  // Each collection this request started runs on a thread of its own, but the last,
  // which runs here.
  for (size_t i = 0; i + 1 < made.size(); ++i) {
    auto st = core::StartDetached(kCollectStackSize, [self = shared_from_this(), f = made[i]] {
      core::SetThreadName(fmt::format("collect {}", f->domain));
      self->fly(f);
    });
    if (!st) {
      log_->Warn("state: start collection failed",
                 {core::Attr("domain", made[i]->domain), core::ErrAttr(st.error())});
      // Run here instead, or the callbacks of the asks that joined it would never run.
      fly(made[i]);
    }
  }
  if (!made.empty()) fly(made.back());
  answered.Wait();
}

void noopLog(std::string_view) {}

}  // namespace kelpo::state

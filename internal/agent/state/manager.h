// The state manager: one producer per domain builds the domain's state document, and
// the manager keeps the digest of the last document built for each, handing a
// document to a report function when its digest changed or when the caller forces it.
// Each collection runs under a deadline, and one domain has at most one collection
// running at a time, which every ask for that domain shares.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/client/state_source.h"
#include "internal/agent/task/task.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/core/thread.h"
#include "pkg/nodestate/state.h"

namespace kelpo::state {

// The stack of a collection that runs on a thread of its own: a probe task and the
// decoding of its result, as on a task worker.
inline constexpr std::size_t kCollectStackSize = 256 * 1024 * core::kStackScale;

using client::ReportFunc;

// How long one collection of one domain may take when no other limit is set; past it
// the producer's context ends, and with it the processes the producer runs.
inline constexpr core::Duration kDefaultCollectTimeout = std::chrono::minutes(2);

// Producer builds a fresh document of its domain. Collect may run on several threads
// at once, for the same domain too.
class Producer {
 public:
  virtual ~Producer() = default;
  // "facts", "apt", "storage", "k3s" or "overlay".
  virtual std::string Domain() const = 0;
  // force is set when the server asked for the document: a producer that skips its
  // probe while the probe's inputs are unchanged runs it anyway then.
  [[nodiscard]] virtual core::Result<std::shared_ptr<const nodestate::State>> Collect(
      const core::Context& ctx, bool force) const = 0;
};

// Manager is built once and shared by the runner's workers and the connection
// client's state requests; every method is safe from any thread. No lock is held while
// a producer or the report function runs, so different domains are probed in
// parallel. One domain is collected once at a time: an ask for a domain still being
// collected joins that collection, which ends when its deadline passes or when every
// ask that joined it has ended its context. A collection that timed out leaves no
// thread behind as long as its producer heeds its context (the process runner ends the
// processes it started at the context's end).
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Registers each producer under its Domain(); a later one replaces an earlier one.
  // A null logger means core::DefaultLogger(); a collect_timeout of zero or less means
  // kDefaultCollectTimeout.
  static std::shared_ptr<Manager> NewManager(std::shared_ptr<core::Logger> logger,
                                             std::vector<std::shared_ptr<const Producer>> producers,
                                             core::Duration collect_timeout = {});

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The domains that have a producer, in the fixed domain order.
  std::vector<std::string> Domains() const;
  // Collects every domain once, one after another, recording digests and reporting
  // nothing.
  void Prime(const core::Context& ctx);
  // A copy of the digest table; a domain whose collections all failed is absent.
  std::map<std::string, std::string> Digests() const;
  // Collects the domain, on the calling thread unless a collection of it is running
  // already, which it then joins, and records the new digest. report (may be empty)
  // gets the document when it changed (no digest before, or a different one) or when
  // force is set; a joined collection is the first ask's, forced or not. A failed
  // collection is logged (WARN "state: collect failed", or "state: collect timed out"
  // past the deadline) and changes nothing. A domain without a producer is ignored.
  // Returns once the collection has ended or ctx has; true when this call joined a
  // collection that had started before it, whose document may therefore predate the
  // call. report is kept by copy: the thread that ran a joined collection calls it.
  bool Collect(const core::Context& ctx, std::string_view domain, bool force,
               const ReportFunc& report);
  // Collects the named domains side by side, each with force and under its own
  // deadline, reporting each document as soon as it is built; returns once all have
  // ended or ctx has.
  void RequestReport(const core::Context& ctx, const std::vector<std::string>& domains,
                     const ReportFunc& report);

  // The asks still waiting for the domain's running collection; 0 when none runs.
  int Asks(std::string_view domain) const;

  const std::shared_ptr<core::Logger>& Logger() const { return log_; }
  core::Duration CollectTimeout() const { return collect_timeout_; }

 private:
  struct flight;
  struct outcome;
  using Then = std::function<void(const outcome&)>;

  Manager(std::shared_ptr<core::Logger> logger,
          std::vector<std::shared_ptr<const Producer>> producers, core::Duration collect_timeout);

  // Joins the domain's running collection, or makes a new one (second: true) for the
  // caller to run with fly. then runs once the collection has ended, on the thread that
  // ran it; ctx's end withdraws this ask from it.
  std::pair<std::shared_ptr<flight>, bool> join(const core::Context& ctx,
                                                const std::shared_ptr<const Producer>& producer,
                                                bool force, Then then);
  // Runs the collection to its end and hands its outcome to every ask that joined it.
  void fly(const std::shared_ptr<flight>& f);
  // Withdraws one ask from f: the last one withdrawn ends the collection.
  void leave(const std::shared_ptr<flight>& f);

  const std::shared_ptr<core::Logger> log_;
  const core::Duration collect_timeout_;
  // Filled at construction and only read afterwards, so it needs no lock.
  std::map<std::string, std::shared_ptr<const Producer>, std::less<>> producers_;
  // Guards digests_, flights_ and the fields of every flight marked as such.
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> digests_;
  // The collection running for each domain, if any.
  std::map<std::string, std::shared_ptr<flight>, std::less<>> flights_;
};

// noopLog is the log function of every probe: it drops the line.
void noopLog(std::string_view line);

// decode runs a probe task with no output kept and decodes its JSON result into a
// fresh document: the task's error unchanged, or "decode probe result: %w".
template <class Doc>
core::Result<Doc> decode(const core::Context& ctx, const task::Task& probe,
                         const task::Params& params) {
  core::Result<std::string> text = probe.Run(ctx, params, noopLog);
  if (!text) return core::Fail(text.error());
  core::Result<Doc> doc = Doc::FromJSON(*text);
  if (!doc) return core::Fail(core::Wrap(doc.error(), "decode probe result"));
  return doc;
}

}  // namespace kelpo::state

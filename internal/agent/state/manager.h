// The state manager: one producer per domain builds the domain's state document, and
// the manager keeps the digest of the last document built for each, handing a
// document to a report function when its digest changed or when the caller forces it.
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
#include "pkg/nodestate/state.h"

namespace kelpo::state {

using client::ReportFunc;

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
// a producer or the report function runs, so domains are probed in parallel and two
// collections of one domain may overlap (the later store of its digest wins).
class Manager {
 public:
  // Registers each producer under its Domain(); a later one replaces an earlier one.
  // A null logger means core::DefaultLogger().
  static std::shared_ptr<Manager> NewManager(
      std::shared_ptr<core::Logger> logger, std::vector<std::shared_ptr<const Producer>> producers);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The domains that have a producer, in the fixed domain order.
  std::vector<std::string> Domains() const;
  // Collects every domain once, one after another, recording digests and reporting
  // nothing.
  void Prime(const core::Context& ctx);
  // A copy of the digest table; a domain whose collections all failed is absent.
  std::map<std::string, std::string> Digests() const;
  // Runs the domain's producer and records the new digest. report (may be empty) gets
  // the document when it changed (no digest before, or a different one) or when force
  // is set. A failed collection is logged (WARN "state: collect failed") and changes
  // nothing. A domain without a producer is ignored.
  void Collect(const core::Context& ctx, std::string_view domain, bool force,
               const ReportFunc& report);
  // Collect with force for each domain in the given order, on the calling thread.
  void RequestReport(const core::Context& ctx, const std::vector<std::string>& domains,
                     const ReportFunc& report);

  const std::shared_ptr<core::Logger>& Logger() const { return log_; }

 private:
  Manager(std::shared_ptr<core::Logger> logger,
          std::vector<std::shared_ptr<const Producer>> producers);

  const std::shared_ptr<core::Logger> log_;
  // Filled at construction and only read afterwards, so it needs no lock.
  std::map<std::string, std::shared_ptr<const Producer>, std::less<>> producers_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> digests_;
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

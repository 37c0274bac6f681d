/*
 * Funnels Prime and RequestReport through Collect, which looks up the producer, runs it, swaps the
 * stored digest under mu_ and then decides whether to report. Prime passes an empty report
 * function, so it only fills the table that later unforced collections compare against. A failed
 * producer returns before that table is touched.
 */
#include "internal/agent/state/manager.h"

#include <fmt/format.h>

namespace kelpo::state {

std::shared_ptr<Manager> Manager::NewManager(
    std::shared_ptr<core::Logger> logger, std::vector<std::shared_ptr<const Producer>> producers) {
  return std::shared_ptr<Manager>(new Manager(std::move(logger), std::move(producers)));
}

Manager::Manager(std::shared_ptr<core::Logger> logger,
                 std::vector<std::shared_ptr<const Producer>> producers)
    : log_(logger ? std::move(logger) : core::DefaultLogger()) {
  for (auto& p : producers) {
    // Null entries are skipped. std::move(p) is only a cast until insert_or_assign runs, so
    // p->Domain() still reads a live pointer.
    if (p) producers_.insert_or_assign(p->Domain(), std::move(p));
  }
}

std::vector<std::string> Manager::Domains() const {
  std::vector<std::string> out;
  for (std::string_view d : nodestate::kDomains) {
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

void Manager::Collect(const core::Context& ctx, std::string_view domain, bool force,
                      const ReportFunc& report) {
  auto it = producers_.find(domain);
  if (it == producers_.end()) return;
  auto doc = it->second->Collect(ctx, force);
  if (!doc) {
    log_->Warn("state: collect failed", {core::Attr("domain", domain), core::ErrAttr(doc.error())});
    return;
  }
  KELPO_CHECK(*doc != nullptr, fmt::format("the {} producer gave no document", domain));
  std::string digest = (*doc)->Digest();
  // Stays true when try_emplace inserts, as a first digest has nothing to compare with.
  bool changed = true;
  {
    std::lock_guard lock(mu_);
    auto [at, inserted] = digests_.try_emplace(std::string(domain), digest);
    if (!inserted) {
      changed = at->second != digest;
      at->second = std::move(digest);
    }
  }
  // Called after mu_ is released, so a report function may itself call Digests() without deadlock.
  if (report && (changed || force)) report(std::string(domain), std::move(*doc));
}

void Manager::RequestReport(const core::Context& ctx, const std::vector<std::string>& domains,
                            const ReportFunc& report) {
  for (const auto& d : domains) Collect(ctx, d, true, report);
}

void noopLog(std::string_view) {}

}  // namespace kelpo::state

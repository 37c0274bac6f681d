/*
 * Collects the state documents of a node, one producer to a domain. Each Collect fills a probe
 * task on its own stack with the producer's settings, has decode run it, and gives back the
 * document under the common State type or the probe's error. The apt producer alone keeps
 * something between calls: it stamps its input files and answers from memory while the stamps
 * equal those of its last success. The stamping walk therefore has to give the same list, in the
 * same order, for an unchanged tree.
 */
#include "internal/agent/state/producers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/agent/apt/apt.h"
#include "internal/agent/facts/collect_task.h"
#include "internal/agent/k3s/verify.h"
#include "internal/agent/storage/discover.h"
#include "internal/agent/wireguard/verify.h"
#include "pkg/nodestate/facts.h"
#include "pkg/nodestate/k3s.h"
#include "pkg/nodestate/overlay.h"
#include "pkg/nodestate/storage.h"

namespace kelpo::state {
namespace {

// Wraps a decoded document for the manager.
template <class Doc>
core::Result<std::shared_ptr<const nodestate::State>> shared(core::Result<Doc> doc) {
  if (!doc) return core::Fail(doc.error());
  return std::make_shared<const Doc>(std::move(*doc));
}

// The initializer is positional and must follow the field order of FileStamp. The path stays the
// name that was walked, even when st describes a link's target.
FileStamp stampOf(const std::string& path, const struct stat& st) {
  return {path, true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

void stampTree(const std::string& path, std::vector<FileStamp>& out) {
  struct stat st {};
  // With lstat a link to a directory does not count as a directory below, so the walk cannot leave
  // the tree or loop through a link cycle. Any failure, not just a missing file, gives the stamp
  // with present false.
  if (::lstat(path.c_str(), &st) != 0) {
    out.push_back({.path = path});
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link's target is what apt reads.
    struct stat target {};
    // A dangling link falls back to its own stat, so it still counts as present.
    out.push_back(::stat(path.c_str(), &target) == 0 ? stampOf(path, target) : stampOf(path, st));
    return;
  }
  // A directory's own time changes with every temporary file made and removed in it
  // (apt's partial downloads); what it holds is stamped file by file.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  // The names are gathered and the handle closed before the recursion, so a deep tree holds one
  // directory open at a time.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, and the stamp lists are compared element by element.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) stampTree(path + "/" + name, out);
}

}  // namespace

bool FileStamp::operator==(const FileStamp& o) const {
  return path == o.path && present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

std::vector<FileStamp> stampInputs(const std::vector<std::string>& paths) {
  std::vector<FileStamp> out;
  for (const auto& p : paths) stampTree(p, out);
  return out;
}

std::string FactsProducer::Domain() const { return std::string(nodestate::kFacts); }

core::Result<std::shared_ptr<const nodestate::State>> FactsProducer::Collect(
    const core::Context& ctx, bool) const {
  facts::CollectTask probe;
  probe.Sources = Sources;
  return shared(decode<nodestate::FactsState>(ctx, probe, {}));
}

std::string StorageProducer::Domain() const { return std::string(nodestate::kStorage); }

core::Result<std::shared_ptr<const nodestate::State>> StorageProducer::Collect(
    const core::Context& ctx, bool) const {
  storage::DiscoverTask probe;
  probe.Cmd = Cmd;
  return shared(decode<nodestate::StorageState>(ctx, probe, {}));
}

std::string OverlayProducer::Domain() const { return std::string(nodestate::kOverlay); }

core::Result<std::shared_ptr<const nodestate::State>> OverlayProducer::Collect(
    const core::Context& ctx, bool) const {
  task::Params params;
  // Without a saved address the parameter is left out, not passed as an empty string.
  if (std::string address = wireguard::LocalExpectedAddress(ConfigDir); !address.empty()) {
    params["expected_address"] = address;
  }
  wireguard::VerifyTask probe;
  probe.Cmd = Cmd;
  probe.ConfigDir = ConfigDir;
  probe.Now = Now;
  return shared(decode<nodestate::OverlayState>(ctx, probe, params));
}

std::string K3sProducer::Domain() const { return std::string(nodestate::kK3s); }

core::Result<std::shared_ptr<const nodestate::State>> K3sProducer::Collect(const core::Context& ctx,
                                                                           bool) const {
  // Finding the role may itself run commands through Cmd, before the probe's own.
  const std::string role = k3s::LocalRole(ctx, *system::OrExec(Cmd), UnitDir);
  if (role.empty()) {
    return core::Fail(core::Error("k3s-verify: node not yet provisioned (no k3s/k3s-agent unit)"));
  }
  k3s::VerifyTask probe;
  probe.Cmd = Cmd;
  return shared(decode<nodestate::K3sState>(ctx, probe, {{"role", role}}));
}

std::string AptProducer::Domain() const { return std::string(nodestate::kApt); }

std::vector<std::string> AptProducer::inputs() const {
  // Inputs replaces the default paths and does not add to them.
  if (!Inputs.empty()) return Inputs;
  return {"/var/lib/dpkg/status", "/var/lib/apt/extended_states", "/var/lib/apt/lists", "/etc/apt"};
}

core::Result<std::shared_ptr<const nodestate::State>> AptProducer::Collect(const core::Context& ctx,
                                                                           bool force) const {
  // Stamped before the probe: a change while it runs shows at the next collection.
  std::vector<FileStamp> stamps = stampInputs(inputs());
  if (!force) {
    // The lock covers the comparison but not the probe, so callers that both miss probe side by
    // side and the last to finish is remembered.
    std::lock_guard lock(mu_);
    if (last_doc_ && last_inputs_ == stamps) return last_doc_;
  }
  apt::ListTask probe;
  probe.Cmd = Cmd;
  auto doc = decode<nodestate::AptState>(ctx, probe, {});
  // A failure leaves the remembered pair as it was, so changed inputs still differ next time and
  // are probed again.
  if (!doc) return core::Fail(doc.error());
  auto out = std::make_shared<const nodestate::AptState>(std::move(*doc));
  std::lock_guard lock(mu_);
  // Both are set under one lock, so a reader never sees a document beside the stamps of another
  // probe.
  last_inputs_ = std::move(stamps);
  last_doc_ = out;
  return out;
}

}  // namespace kelpo::state

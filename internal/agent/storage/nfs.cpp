/*
 * Publishes a storage pool's directory to NFS clients, and withdraws it again, by editing the
 * exports file and having exportfs reload it. Enabling checks the pool id and client field first,
 * then makes sure the server runs, adds the pool's line if its path has none yet, and reloads.
 * Disabling leaves the server alone and reloads after a line was removed. Both tasks build the
 * same path from the mount base and pool id, and that path is what identifies the pool's line, so
 * it must be formed alike in both.
 */
#include "internal/agent/storage/nfs.h"

#include "internal/agent/storage/fstab.h"
#include "internal/agent/storage/pool.h"
#include "internal/agent/task/params.h"
#include "internal/core/ip.h"
#include "internal/core/text.h"

namespace kelpo::storage {

using internal::checkSubnet;
using internal::ensureExportEntry;
using internal::ensureNFSServer;
using internal::exportLine;
using internal::exportsHasPath;

namespace {

// Stands in when the subnet is blank after trimming. The subnet default in kEnableExportParams has
// the same value, so change the two together.
constexpr std::string_view kDefaultClients = "10.10.0.0/24";

// An address with an optional prefix length: 10.10.0.0/24, fd00::/64, 10.0.0.7.
bool isAddressWithPrefix(std::string_view s) {
  return core::ParseIP(s).has_value() || core::ParseIPPrefix(s).has_value();
}

// A host name as resolvers take it: dot-separated labels of 1 to 63 letters, digits
// and dashes, none beginning or ending with a dash. A client field that begins with
// "-" sets the default options of the line in exports rather than naming a client.
bool isHostName(std::string_view s) {
  // 253 characters is the longest a DNS name can be in text form.
  if (s.empty() || s.size() > 253) return false;
  for (const std::string& label : core::Split(s, '.')) {
    // The empty check must come first, because front() and back() are undefined on an empty
    // string. Empty labels come from names such as "a..b", ".host" or "host.".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      // The ranges are spelled out, so the answer does not depend on the locale, and bytes above
      // 0x7f fail whether char is signed or not.
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

core::Status internal::checkSubnet(std::string_view subnet) {
  // The client field of an exports line: anything else could end the field, open
  // options of its own, or start a quoted text that swallows later lines.
  if (subnet.empty() || subnet == "*" || isAddressWithPrefix(subnet) || isHostName(subnet)) {
    return {};
  }
  return core::Fail(core::Finalf(
      "storage-enable-export: invalid subnet {}: want an IPv4 or IPv6 address with an optional "
      "prefix length, \"*\" or a host name",
      core::Quote(subnet)));
}

std::string ExportTaskFields::exportsPath() const {
  return ExportsPath.empty() ? std::string(kDefaultExportsPath) : ExportsPath;
}

// No blank may stand between the clients and the parenthesis: in exports, options after a blank
// apply to all hosts instead of the named client.
std::string internal::exportLine(std::string_view path, std::string_view clients) {
  return fmt::format("{} {}(rw,sync,no_subtree_check,root_squash)", path, clients);
}

bool internal::exportsHasPath(std::string_view text, std::string_view path) {
  for (const auto& line : core::SplitLines(text)) {
    if (isBlankOrComment(line)) continue;
    const auto fields = core::Fields(line);
    // The whole field is compared, so /pools/p10 does not count as /pools/p1.
    if (!fields.empty() && fields[0] == path) return true;
  }
  return false;
}

core::Result<bool> internal::ensureExportEntry(const core::Context& ctx, const system::Files& fs,
                                               const std::string& exports_path,
                                               const std::string& export_path,
                                               const std::string& line) {
  bool added = false;
  auto st =
      editFile(ctx, fs, exports_path, [&](const std::string& text) -> std::optional<std::string> {
        // Checked on the text that editFile hands in, not on an earlier read, so check and append
        // belong to one edit. Returning nullopt asks for no new text, and added stays false.
        if (exportsHasPath(text, export_path)) return std::nullopt;
        added = true;
        return appendLine(text, line);
      });
  if (!st) return core::Fail(st.error());
  return added;
}

core::Status internal::ensureNFSServer(const core::Context& ctx, const system::Commander& cmd,
                                       const core::LogFunc& log) {
  // The presence of exportfs stands for the package being installed, so apt-get is skipped on
  // nodes that have it.
  if (!system::LookPath("exportfs")) {
    log("installing nfs-kernel-server");
    if (auto st = cmd.Run(ctx, log, "apt-get", {"install", "-y", "nfs-kernel-server"}); !st) {
      return core::Fail(core::Wrap(st.error(), "install"));
    }
  }
  log("ensuring nfs-kernel-server is enabled and running");
  if (auto st = cmd.Run(ctx, log, "systemctl", {"enable", "--now", "nfs-kernel-server"}); !st) {
    return core::Fail(core::Wrap(st.error(), "systemctl"));
  }
  return {};
}

namespace {

// Run reads its parameters through this table, so the names here must match those it asks for.
const task::ParamTable kEnableExportParams{
    "storage-enable-export",
    "Exports a pool over NFS to the overlay's clients and reloads the export table.",
    task::Effect::kChanges,
    {
        {"pool_id", "ID", "", true, "the pool to export"},
        {"subnet", "clients", "10.10.0.0/24", false,
         "the NFS clients allowed, as /etc/exports names them (no blanks or parentheses)"},
    }};

const task::ParamTable kDisableExportParams{
    "storage-disable-export",
    "Removes a pool's NFS export and reloads the export table.",
    task::Effect::kChanges,
    {
        {"pool_id", "ID", "", true, "the pool whose export is removed"},
    }};

}  // namespace

std::string EnableExportTask::Type() const { return "storage-enable-export"; }

core::Result<std::string> EnableExportTask::Run(const core::Context& ctx,
                                                const task::Params& params,
                                                const core::LogFunc& log) const {
  const std::string pool(core::TrimSpace(kEnableExportParams.Get(params, "pool_id")));
  if (pool.empty()) return core::Fail(core::Finalf("storage-enable-export: pool_id is required"));
  // The id becomes both a path element and part of an exports line, so it is checked before the
  // path is built or a command runs.
  KELPO_RETURN_IF_ERROR(checkID("storage-enable-export", "pool_id", pool));
  const std::string subnet(core::TrimSpace(kEnableExportParams.Get(params, "subnet")));
  KELPO_RETURN_IF_ERROR(checkSubnet(subnet));

  const std::string path = joinPath(mountBase(), pool);
  auto runner = cmd();
  if (auto st = ensureNFSServer(ctx, *runner, log); !st) {
    return core::Fail(core::Wrap(st.error(), "enable nfs-kernel-server"));
  }
  // checkSubnet lets an empty subnet pass, and an exports line needs a client field, so the
  // default goes in here.
  const std::string clients = subnet.empty() ? std::string(kDefaultClients) : subnet;
  auto added = ensureExportEntry(ctx, runner->Fs(), exportsPath(), path, exportLine(path, clients));
  if (!added) return core::Fail(core::Wrap(added.error(), "update exports"));
  log(*added ? fmt::format("exporting {} to {}", path, clients) : path + " is already exported");
  // Runs even when no line was added: if an earlier run wrote the line but failed here, a retry
  // still gets it into the export table.
  if (auto st = runner->Run(ctx, log, "exportfs", {"-ra"}); !st) {
    return core::Fail(core::Wrap(st.error(), "exportfs"));
  }
  log("done");
  return std::string();
}

std::string DisableExportTask::Type() const { return "storage-disable-export"; }

core::Result<std::string> DisableExportTask::Run(const core::Context& ctx,
                                                 const task::Params& params,
                                                 const core::LogFunc& log) const {
  const std::string pool(core::TrimSpace(kDisableExportParams.Get(params, "pool_id")));
  if (pool.empty()) return core::Fail(core::Finalf("storage-disable-export: pool_id is required"));
  KELPO_RETURN_IF_ERROR(checkID("storage-disable-export", "pool_id", pool));

  const std::string path = joinPath(mountBase(), pool);
  auto runner = cmd();
  // The edit comes before exportfs, which re-reads the file and would otherwise keep the pool
  // exported.
  auto removed = removeExport(ctx, runner->Fs(), exportsPath(), path);
  if (!removed) return core::Fail(core::Wrap(removed.error(), "update exports"));
  if (*removed) {
    log("withdrawing export for " + path);
    if (auto st = runner->Run(ctx, log, "exportfs", {"-ra"}); !st) {
      return core::Fail(core::Wrap(st.error(), "exportfs"));
    }
  } else {
    log(path + " is not exported");
  }
  log("done");
  return std::string();
}

}  // namespace kelpo::storage

/*
 * Plans a task by running its real handler against a Recorder, whose changing operations append
 * steps instead of acting, while probes and file lookups go to the real node. Since a recorded
 * change is not really there, later operations consult what was recorded: the steps, the
 * directories made and the temporaries without content. KnownAfter() names the change that an
 * answer has to wait for. One mutex guards this state, and methods release it before they call
 * record(), which locks it again. PlanTask::Run() turns the steps into JSON, and PlanText() turns
 * that JSON into text for a reader.
 */
#include "internal/agent/task/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"

namespace kelpo::task {
namespace {

// Only plan_type is declared here. The other parameters belong to the planned type, whose handler
// reads them through its own table.
const task::ParamTable kPlanParams{
    "task-plan",
    "Shows what another task type would do on this node with the same parameters: its "
    "checks and read-only probes run, every change is recorded instead of made.",
    task::Effect::kReadsOnly,
    {
        {"plan_type", "type", "", true,
         "the task type to plan; every other parameter is that type's own"},
    }};

constexpr std::string_view kKnownAfter = "<known after ";
// Files larger than this are shown as replaced, not diffed line by line.
constexpr size_t kMaxDiffBytes = 4 << 20;

// The change named by a placeholder in text, or empty.
std::string placeholderIn(std::string_view text) {
  // "UUID=<known after mkfs.xfs /dev/sdb>" gives "mkfs.xfs /dev/sdb". Only the first placeholder
  // counts, and one without a closing '>' counts as none.
  size_t at = text.find(kKnownAfter);
  if (at == std::string_view::npos) return {};
  at += kKnownAfter.size();
  size_t end = text.find('>', at);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(at, end - at));
}

std::string placeholderIn(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (std::string change = placeholderIn(a); !change.empty()) return change;
  }
  return {};
}

PlanStep removeStep(std::string path) {
  PlanStep step;
  step.Kind = "remove";
  step.Path = std::move(path);
  return step;
}

// The mask drops the file type and keeps the set-id and sticky bits, so an st_mode of 0100644
// gives "0644" and callers may pass st_mode as it is.
std::string modeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

PlanStep dirStep(std::string path, mode_t mode) {
  PlanStep step;
  step.Kind = "write";
  step.Path = std::move(path);
  step.Directory = true;
  step.Mode = modeText(mode);
  return step;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines = system::Lines(text);
  return lines;
}

// One line of an edit script: ' ' kept, '-' removed, '+' added.
struct edit {
  char op;
  // Points into the vectors given to editScript(), which must outlive the script and stay
  // unchanged.
  const std::string* line;
};

std::vector<edit> editScript(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<edit> out;
  const size_t n = a.size(), m = b.size();
  // The table below takes about n * m cells of four bytes. 2000 lines against 2000 are just within
  // the limit; beyond it the whole text is shown as removed and then added.
  if (n * m > 4'000'000) {
    for (const auto& l : a) out.push_back({'-', &l});
    for (const auto& l : b) out.push_back({'+', &l});
    return out;
  }
  // Longest common subsequence of the suffixes.
  std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
  // Filled from the end, because a cell needs its neighbours below and to the right. lcs[i][j] is
  // the number of common lines of a from i on and b from j on; the extra row and column of zeros
  // stand for an empty rest.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      out.push_back({' ', &a[i++]});
      ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      // A tie goes to the removal, so a changed line shows as '-' before '+': {x, y} against {x,
      // z} gives " x", "-y", "+z".
      out.push_back({'-', &a[i++]});
    } else {
      out.push_back({'+', &b[j++]});
    }
  }
  return out;
}

// A line of a file readable by its owner only, as a plan may show it: a section
// header, blank or comment line as it is, "Name = value" with the value hidden when
// the name says it is a key, anything else hidden.
std::string shownSecretLine(std::string_view line) {
  const std::string_view t = core::TrimSpace(line);
  if (t.empty() || t.front() == '#' || (t.front() == '[' && t.back() == ']')) {
    return std::string(line);
  }
  const size_t eq = t.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view name = core::TrimSpace(t.substr(0, eq));
    // A plain name has 1 to 32 letters and nothing else. With a digit or an underscore in it, as
    // in "db_port = 5432", the whole line is hidden, name included.
    const bool plain =
        !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
    // Any case of "key" anywhere in the name hides the value: "PrivateKey = abc" becomes
    // "PrivateKey = (secret)", while "Port = 80" stays.
    if (plain && core::ToLower(name).find("key") == std::string::npos) return std::string(line);
    if (plain) return fmt::format("{} = (secret)", name);
  }
  return "(secret)";
}

// `start` is the number of lines before the hunk, and the printed number counts from 1. (4, 3)
// gives "5,3" and (4, 1) gives "5". An empty range names the line before it, so (0, 0) gives
// "0,0".
std::string hunkRange(size_t start, size_t len) {
  if (len == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", len == 0 ? start : start + 1, len);
}

}  // namespace

std::string UnifiedDiff(const std::string& path, const std::string& before,
                        const std::string& after, bool secret) {
  if (before == after) return {};
  // Diffed as they are, so that a changed key shows as changed, then shown hidden.
  const std::vector<std::string> a = splitLines(before), b = splitLines(after);
  const std::vector<edit> script = editScript(a, b);
  constexpr size_t kContext = 3;
  std::string out = fmt::format("--- {}\n+++ {}\n", path, path);
  size_t k = 0;
  while (k < script.size()) {
    if (script[k].op == ' ') {
      ++k;
      continue;
    }
    // A hunk: the changes from k on, with every run of kept lines shorter than two
    // contexts folded in.
    size_t begin = k >= kContext ? k - kContext : 0;
    // `end` moves past one run of changes at a time, and goes on past the kept run after it if
    // that has at most 6 lines. With changes at entries 10 and 17 the 6 lines between are folded
    // in. With changes at 10 and 18 the 7 between split them: this hunk covers entries 7 to 13 and
    // the next begins at 15, so hunks never overlap.
    size_t end = k;
    while (end < script.size()) {
      size_t next = end;
      while (next < script.size() && script[next].op != ' ') ++next;
      size_t kept = next;
      while (kept < script.size() && script[kept].op == ' ') ++kept;
      end = next;
      if (kept == script.size() || kept - next > 2 * kContext) break;
      end = kept;
    }
    size_t stop = std::min(script.size(), end + kContext);
    size_t old_start = 0, new_start = 0;
    // An added line does not exist in the old text, nor a removed one in the new, so each side
    // counts only its own lines.
    for (size_t x = 0; x < begin; ++x) {
      if (script[x].op != '+') ++old_start;
      if (script[x].op != '-') ++new_start;
    }
    size_t old_len = 0, new_len = 0;
    std::string body;
    for (size_t x = begin; x < stop; ++x) {
      if (script[x].op != '+') ++old_len;
      if (script[x].op != '-') ++new_len;
      body += script[x].op;
      body += secret ? shownSecretLine(*script[x].line) : *script[x].line;
      body += '\n';
    }
    out += fmt::format("@@ -{} +{} @@\n", hunkRange(old_start, old_len),
                       hunkRange(new_start, new_len));
    out += body;
    // Everything before `stop` is printed or was skipped as unchanged, so the search for the next
    // hunk goes on from there.
    k = stop;
  }
  return out;
}

// Empty and false fields are left out, so a reader has to treat a missing field as its default.
void PlanStep::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("kind", Kind);
  if (!Argv.empty()) {
    w.Key("argv").BeginArray();
    for (const auto& a : Argv) w.String(a);
    w.EndArray();
  }
  if (!EnvNames.empty()) {
    w.Key("env").BeginArray();
    for (const auto& e : EnvNames) w.String(e);
    w.EndArray();
  }
  if (!Path.empty()) w.Field("path", Path);
  if (Directory) w.Field("directory", true);
  if (!SymlinkTo.empty()) w.Field("symlink_to", SymlinkTo);
  if (!HardLinkTo.empty()) w.Field("hard_link_to", HardLinkTo);
  if (!RenamedFrom.empty()) w.Field("renamed_from", RenamedFrom);
  if (!Mode.empty()) w.Field("mode", Mode);
  if (ModeOnly) w.Field("mode_only", true);
  if (Kind == "write" && !Directory && SymlinkTo.empty() && !ModeOnly && HardLinkTo.empty() &&
      RenamedFrom.empty()) {
    // A write of content carries its diff even when that is empty; links, renames, directories and
    // changes of mode alone have no content to compare and carry none.
    w.Field("diff", Diff);
  }
  if (!KnownAfter.empty()) w.Field("known_after", KnownAfter);
  w.EndObject();
}

Recorder::Recorder(std::shared_ptr<const system::Commander> reader)
    : reader_(system::OrExec(reader)) {}

void Recorder::record(PlanStep step) const {
  std::lock_guard lock(mu_);
  // A step that names no dependency of its own inherits after_. That stays empty until the first
  // temporary is created, and from then on it marks all such steps as known after that write.
  if (step.KnownAfter.empty()) step.KnownAfter = after_;
  steps_.push_back(std::move(step));
}

std::vector<PlanStep> Recorder::Steps() const {
  std::lock_guard lock(mu_);
  // A copy taken under the lock, so the caller can go through it while nothing is locked.
  return steps_;
}

core::Status Recorder::Run(const core::Context& ctx, const core::LogFunc& log,
                           const std::string& program, const std::vector<std::string>& args) const {
  return Recorder::RunWithEnv(ctx, log, program, args, {});
}

core::Status Recorder::RunWithEnv(const core::Context& ctx, const core::LogFunc&,
                                  const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) const {
  // An ended context is the only failure reported here. Otherwise the command is taken to have
  // succeeded, so the handler goes on to its next step.
  if (auto err = ctx.Err()) return core::Fail(system::RunError(program, *err, {}));
  PlanStep step;
  // systemd-run starts a transient unit: a change of the service manager as well.
  step.Kind = program == "systemctl" || program == "systemd-run" ? "service" : "run";
  step.Argv.push_back(program);
  step.Argv.insert(step.Argv.end(), args.begin(), args.end());
  // Only the name goes into the plan, never the value: "TOKEN=abc" leaves "TOKEN". An entry
  // without '=' is kept whole.
  for (const std::string& e : env) step.EnvNames.push_back(e.substr(0, e.find('=')));
  step.KnownAfter = placeholderIn(args);
  if (step.KnownAfter.empty()) {
    // A program given a file whose content the plan knows only after a change
    // (a configuration to apply) is known only after that change too.
    std::lock_guard lock(mu_);
    // Newest first, so the latest write with a dependency decides when a path was written more
    // than once. An argument has to equal the path exactly; a path inside a longer argument does
    // not count.
    for (auto it = steps_.rbegin(); it != steps_.rend() && step.KnownAfter.empty(); ++it) {
      if (it->Kind != "write" || it->KnownAfter.empty()) continue;
      if (std::find(args.begin(), args.end(), it->Path) != args.end()) {
        step.KnownAfter = it->KnownAfter;
      }
    }
  }
  record(std::move(step));
  return {};
}

core::Status Recorder::Read(const core::Context& ctx, const core::LogFunc& log,
                            const std::string& program,
                            const std::vector<std::string>& args) const {
  // The node would answer with the state before the recorded change. So the probe is not run: the
  // call succeeds and logs nothing, and KnownAfter() with the same arguments tells which change it
  // waits for.
  if (!KnownAfter(args).empty()) return {};
  return reader_->Read(ctx, log, program, args);
}

std::string Recorder::KnownAfter(const std::vector<std::string>& args) const {
  // Three sources in order: a placeholder in the arguments, a temporary whose content is not
  // known, then the recorded commands. An empty result means that the node's present state can be
  // used.
  if (std::string change = placeholderIn(args); !change.empty()) return change;
  std::lock_guard lock(mu_);
  for (const std::string& a : args) {
    // after_ names the first temporary created, whichever one the argument is.
    if (unfilled_.contains(a)) return after_;
  }
  // The newest command that touches an argument is the one named. Steps on files have no argv and
  // are passed over.
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    if (it->Argv.empty()) continue;
    // Mounting changes what a directory shows, never what a device holds.
    const bool mounts = it->Argv[0] == "mount" || it->Argv[0] == "umount";
    // A quota tool names the file system whose limits it sets, and changes nothing
    // that a path below it holds.
    const bool quotas = it->Argv[0] == "xfs_quota" || it->Argv[0] == "setquota";
    for (const std::string& a : args) {
      // Options and plain words could match a command's arguments by chance, so only absolute
      // paths are compared. /dev/null appears in many commands and holds nothing that could
      // change.
      if (!a.starts_with("/") || a == "/dev/null") continue;
      // After "mount /dev/sdb /mnt" a probe of /dev/sdb still runs, while one of /mnt or /mnt/etc
      // has to wait.
      if (mounts && a.starts_with("/dev/")) continue;
      // Starts at 1 because entry 0 is the program.
      for (size_t i = 1; i < it->Argv.size(); ++i) {
        const std::string& b = it->Argv[i];
        // The same path, or one below a directory the change names ("rsync ... /mnt/root/").
        const bool below = b.starts_with("/") && a.starts_with(b.ends_with('/') ? b : b + "/");
        // The slash added to the directory keeps "/mnt/root" from matching "/mnt/root2". For a
        // quota tool only the very same path counts.
        if (b == a || (below && !quotas)) return core::Join(it->Argv, " ");
      }
    }
  }
  return {};
}

core::Status Recorder::WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                                       core::WriteOptions options) const {
  PlanStep step;
  step.Kind = "write";
  step.Path = path;
  struct stat st {};
  const bool exists =
      (options.FollowLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
  // errno is still that of the failed lookup. Only "no such file" means a new file; other errors
  // leave it open what is there and end the call.
  if (!exists && errno != ENOENT) return core::Fail(core::OsError("stat", path, errno));
  if (exists && S_ISDIR(st.st_mode)) return core::Fail(core::OsError("open", path, EISDIR));
  if (exists && options.NoReplace) return core::Fail(core::OsError("link", path, EEXIST));
  // What a recorded change would have put in place (a copy's files) is not here yet.
  const std::string made_by = KnownAfter({path});
  // A missing file is accepted if a recorded command would produce its path, or if its directory
  // is on the node or made by the plan.
  if (!exists && made_by.empty() && !dirMade(core::DirName(path))) {
    // Where the write would fail: its temporary has no directory to go in.
    return core::Fail(core::OsError(
        "open", core::DirName(path) + "/." + core::BaseName(path) + ".tmp-XXXXXX", ENOENT));
  }
  // st_mode carries the file type too, which modeText() and the test for a secret below both mask
  // away.
  const mode_t final_mode = exists && options.KeepMode ? st.st_mode : mode;
  step.Mode = modeText(final_mode);
  std::string before;
  // A link or a device is not read and leaves `before` empty. So does a file over the limit, whose
  // diff then shows added lines only; another read error fails the write.
  if (exists && S_ISREG(st.st_mode)) {
    auto text = core::ReadFile(path, kMaxDiffBytes);
    if (text) {
      before = std::move(*text);
    } else if (!text.error().IsErrno(EFBIG)) {
      return core::Fail(text.error());
    }
  }
  // Lines are hidden when neither group nor others have a permission: 0600 hides them, 0640 does
  // not.
  step.Diff = UnifiedDiff(path, before, std::string(bytes), (final_mode & 077) == 0);
  step.KnownAfter = placeholderIn(bytes);
  // A placeholder in the content takes precedence over the command that makes the path. If both
  // are empty, record() may still fill in after_.
  if (step.KnownAfter.empty()) step.KnownAfter = made_by;
  record(std::move(step));
  return {};
}

bool Recorder::dirMade(const std::string& dir) const {
  {
    std::lock_guard lock(mu_);
    // The recorded directories come first, because those are not on the node. They are compared as
    // text, so a path must be spelled as it was when recorded.
    if (made_dirs_.contains(dir)) return true;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

core::Status Recorder::MkdirAll(const std::string& dir, mode_t mode) const {
  std::vector<std::string> missing;
  // Climbs from the deepest directory to the first one that exists or is already planned,
  // collecting what is missing. For /a/b/c with only /a present it collects /a/b/c and then /a/b.
  for (std::string d = dir; !d.empty() && d != "/" && d != ".";) {
    {
      std::lock_guard lock(mu_);
      if (made_dirs_.contains(d)) break;
    }
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return core::Fail(core::OsError("mkdir", d, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return core::Fail(core::OsError("mkdir", d, errno));
    missing.push_back(d);
    d = core::DirName(d);
  }
  // Backwards, so that parents are recorded before their children, in the order they would be
  // made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    {
      std::lock_guard lock(mu_);
      made_dirs_.insert(*it);
    }
    record(dirStep(*it, mode));
  }
  return {};
}

core::Status Recorder::Mkdir(const std::string& dir, mode_t mode) const {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  {
    std::lock_guard lock(mu_);
    // insert() is false if the plan already makes this directory, so a repeated call adds no
    // second step.
    if (!made_dirs_.insert(dir).second) return {};
  }
  record(dirStep(dir, mode));
  return {};
}

core::Status Recorder::RemoveStaleTemporaries(const std::string& path) const {
  const std::string dir = core::DirName(path);
  // Same form as the temporary named in WriteFileAtomic()'s error: for /etc/hosts the prefix is
  // ".hosts.tmp-".
  const std::string prefix = "." + core::BaseName(path) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened yields no steps and no error.
  if (d == nullptr) return {};
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix) && e->d_type == DT_REG) {
      stale.push_back(dir + "/" + e->d_name);
    }
  }
  ::closedir(d);
  // readdir() gives no fixed order; sorting makes two plans of the same node list the files alike.
  std::sort(stale.begin(), stale.end());
  for (std::string& p : stale) record(removeStep(std::move(p)));
  return {};
}

core::Status Recorder::ReplaceWithSymlink(const std::string& target, const std::string& path,
                                          const std::string&) const {
  // Neither path is looked at, so the step is recorded even if the link already points there.
  PlanStep step;
  step.Kind = "write";
  step.Path = path;
  step.SymlinkTo = target;
  record(std::move(step));
  return {};
}

core::Status Recorder::WriteInPlace(const std::string& path, std::string_view bytes) const {
  PlanStep step;
  step.Kind = "write";
  step.Path = path;
  step.Mode = "in place";
  // Unlike in WriteFileAtomic(), a file that cannot be read or is too large counts as empty and
  // does not fail the call. The diff is never hidden here.
  auto before = core::ReadFile(path, kMaxDiffBytes);
  step.Diff = UnifiedDiff(path, before ? *before : std::string(), std::string(bytes));
  step.KnownAfter = placeholderIn(bytes);
  record(std::move(step));
  return {};
}

core::Status Recorder::Chmod(const std::string& path, mode_t mode) const {
  // A planned temporary is not on the node, so its present mode comes from unfilled_. The optional
  // tells "not a temporary" apart from a mode of 0.
  std::optional<mode_t> unfilled_mode;
  {
    std::lock_guard lock(mu_);
    if (auto it = unfilled_.find(path); it != unfilled_.end()) {
      unfilled_mode = it->second;
      // Keeps the new mode for a later Chmod() or Rename() of the same temporary.
      it->second = mode;
    }
  }
  struct stat st {};
  if (unfilled_mode) {
    st.st_mode = *unfilled_mode;
  } else if (::stat(path.c_str(), &st) != 0) {
    return core::Fail(core::OsError("chmod", path, errno));
  }
  // No step if the permission bits already match. A fresh temporary starts at 0600, so setting
  // 0600 records nothing and setting 0644 records one step.
  if ((st.st_mode & 07777) == (mode & 07777)) return {};
  PlanStep step;
  step.Kind = "write";
  step.Path = path;
  step.Mode = modeText(mode);
  step.ModeOnly = true;
  record(std::move(step));
  return {};
}

core::Status Recorder::Remove(const std::string& path) const {
  bool unfilled = false;
  {
    std::lock_guard lock(mu_);
    // Forgets the temporary as well, so that later calls no longer find the path in unfilled_.
    unfilled = unfilled_.erase(path) != 0;
  }
  if (unfilled) {
    record(removeStep(path));
    return {};
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::Fail(core::OsError("remove", path, errno));
    // Not there yet, but a recorded change makes it (a command's output file).
    const std::string made_by = KnownAfter({path});
    // A file that is absent and that no recorded command would make is already gone: success,
    // without a step.
    if (made_by.empty()) return {};
    PlanStep step = removeStep(path);
    step.KnownAfter = made_by;
    record(std::move(step));
    return {};
  }
  if (S_ISDIR(st.st_mode)) return core::Fail(core::OsError("remove", path, EISDIR));
  record(removeStep(path));
  return {};
}

core::Status Recorder::WriteStaged(const std::string& path, std::string_view bytes) const {
  std::string before;
  // Opened as the real write opens it, following no link and refusing what it refuses:
  // a name swapped for a link never shows another file's content in the plan.
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return core::Fail(core::OsError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) return core::Fail(core::OsError("open", path, EISDIR));
    // The check gets the status of the open descriptor, so it judges the very file that is read
    // below, even if the name changes meanwhile.
    KELPO_RETURN_IF_ERROR(system::CheckStagedFile(path, st));
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      // A signal interrupted the read before any data came; it is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(core::OsError("read", path, errno));
      if (n == 0) break;
      before.append(buf, static_cast<size_t>(n));
      // Shown as replaced, as for any file too large to diff.
      if (before.size() > kMaxDiffBytes) {
        before.clear();
        break;
      }
    }
  } else if (errno != ENOENT) {
    return core::Fail(core::OsError("open", path, errno));
  } else if (!dirMade(core::DirName(path))) {
    // The write would create the file, but it has no directory, neither on the node nor in the
    // plan.
    return core::Fail(core::OsError("open", path, ENOENT));
  }
  PlanStep step;
  step.Kind = "write";
  step.Path = path;
  step.Mode = modeText(0600);
  // Its mode keeps others from planting the name, not a secret: shown as it is.
  step.Diff = UnifiedDiff(path, before, std::string(bytes));
  step.KnownAfter = placeholderIn(bytes);
  record(std::move(step));
  return {};
}

core::Result<bool> Recorder::WalkBeneath(const std::string& root,
                                         const std::vector<std::string>& steps, bool create,
                                         mode_t mode) const {
  // The number of leading steps that are already there. With root /srv, steps {a, b, c} and only a
  // present it is 1, and creating records /srv/a/b and then /srv/a/b/c.
  size_t existing = 0;
  std::string dir = root;
  // Below a root that only the plan makes nothing exists yet; anywhere else the walk
  // runs for real and refuses what the real one refuses.
  struct stat st {};
  const bool only_planned = ::lstat(root.c_str(), &st) != 0 && dirMade(root);
  if (!only_planned) {
    auto found = system::ExistingBeneath(root, steps);
    if (!found) return core::Fail(found.error());
    existing = *found;
  }
  for (size_t i = 0; i < existing; ++i) dir += "/" + steps[i];
  if (existing == steps.size()) return true;
  // A caller that only looks learns that the path is incomplete, and nothing is recorded.
  if (!create) return false;
  for (size_t i = existing; i < steps.size(); ++i) {
    dir += "/" + steps[i];
    {
      std::lock_guard lock(mu_);
      made_dirs_.insert(dir);
    }
    record(dirStep(dir, mode));
  }
  return true;
}

core::Status Recorder::RemoveAll(const std::string& path) const {
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return core::Fail(core::OsError("lstat", path, errno));
  PlanStep step = removeStep(path);
  step.Directory = exists && S_ISDIR(st.st_mode);
  // What an unmount would uncover there is not known yet.
  step.KnownAfter = KnownAfter({path});
  // Only a path that no recorded command touches can be judged by what is there now: if absent,
  // there is nothing to do, and if present, the check may refuse it. With a dependency the step is
  // recorded in either case.
  if (step.KnownAfter.empty()) {
    if (!exists) return {};
    KELPO_RETURN_IF_ERROR(system::CheckRemoveAll(path));
  }
  record(std::move(step));
  return {};
}

core::Result<core::PathLock> Recorder::LockPath(const core::Context& ctx,
                                                const std::string& path) const {
  // Taking a lock leaves no step in the plan. This method and the next two pass kLook to the core
  // functions.
  return core::LockPath(ctx, path, core::LockUse::kLook);
}

core::Result<core::PathLock> Recorder::TryLockPath(const std::string& path) const {
  return core::TryLockPath(path, core::LockUse::kLook);
}

core::Result<core::PathLock> Recorder::LockNamed(const core::Context& ctx,
                                                 const std::string& name) const {
  return core::LockNamed(ctx, name, core::LockUse::kLook);
}

core::Status Recorder::WriteFileWith(const std::string& path, std::string_view bytes, mode_t mode,
                                     const std::function<core::Status()>&) const {
  // The callback is not run; the step is that of an atomic write with default options.
  return Recorder::WriteFileAtomic(path, bytes, mode);
}

core::Result<system::TempFile> Recorder::CreateTemporary(const std::string& pattern) const {
  const std::string dir = core::DirName(pattern);
  if (!dirMade(dir)) {
    return core::Fail(core::OsError("open", system::TemporaryPatternText(pattern), ENOENT));
  }
  PlanStep step;
  step.Kind = "write";
  step.Path = pattern;
  step.Mode = modeText(0600);
  // Recorded before after_ is set, so the first temporary's step does not name itself as its own
  // dependency.
  record(std::move(step));
  std::lock_guard lock(mu_);
  // No file is made: the pattern itself serves as the path, and this entry lets Chmod(), Rename(),
  // Remove() and KnownAfter() recognise it. 0600 is the mode they start from.
  unfilled_[pattern] = 0600;
  // Only the first temporary sets it, so later steps wait for the earliest write of unknown
  // content.
  if (after_.empty()) after_ = "write " + pattern;
  return system::TempFile{pattern, {}};
}

core::Status Recorder::ReplaceWithHardLink(const std::string& existing, const std::string& path,
                                           const std::string& temp) const {
  struct stat st {};
  // The file linked to has to be on the node already; its mode is shown because a hard link shares
  // it.
  if (::stat(existing.c_str(), &st) != 0) {
    return core::Fail(core::OsError("link", existing + " " + temp, errno));
  }
  PlanStep step;
  step.Kind = "write";
  step.Path = path;
  step.HardLinkTo = existing;
  step.Mode = modeText(st.st_mode);
  record(std::move(step));
  return {};
}

core::Status Recorder::Rename(const std::string& from, const std::string& to) const {
  PlanStep step;
  step.Kind = "write";
  step.Path = to;
  step.RenamedFrom = from;
  {
    std::lock_guard lock(mu_);
    if (auto it = unfilled_.find(from); it != unfilled_.end()) {
      step.Mode = modeText(it->second);
      // The unknown content moves along with the name, so a probe of the new path waits as one of
      // the old path did.
      unfilled_[to] = it->second;
      unfilled_.erase(from);
    }
  }
  // Still empty means that `from` is no planned temporary, so it must be a file on the node, and a
  // missing one fails.
  if (step.Mode.empty()) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      return core::Fail(core::OsError("rename", from + " " + to, errno));
    }
    step.Mode = modeText(st.st_mode);
  }
  record(std::move(step));
  return {};
}

RunPolicy PlanTask::Policy() const {
  return RunPolicy{.MaxAttempts = 1, .Timeout = std::chrono::minutes(10)};
}

core::Result<std::string> PlanTask::Run(const core::Context& ctx, const Params& params,
                                        const core::LogFunc& log) const {
  const std::string type = kPlanParams.Get(params, "plan_type");
  if (type.empty()) return core::Fail(core::Finalf("task-plan: plan_type is required"));
  if (type == Type()) return core::Fail(core::Finalf("task-plan: a plan cannot plan a plan"));
  // Shared with the handler, which records into it while this method keeps it to read the steps
  // afterwards. The task's own commander serves the probes.
  auto recorder = std::make_shared<Recorder>(Cmd);
  std::shared_ptr<const Task> handler = factory_ ? factory_(type, recorder) : nullptr;
  // A missing factory and a type that the factory does not know end in the same error.
  if (handler == nullptr) return core::Fail(core::Final(ErrUnknownTask(type)));

  core::JsonWriter w;
  w.BeginObject().Field("plan_type", type);
  // The plan still succeeds for such a type: its JSON gives the reason in place of steps, and the
  // handler is never run.
  if (!plannable_.contains(type)) {
    auto reason = reasons_.find(type);
    w.Field("cannot_plan", reason != reasons_.end()
                               ? reason->second
                               : std::string("its changes do not all go through the commander "
                                             "and file layer that a plan records"));
    w.EndObject();
    return w.Take();
  }
  Params own = params;
  // The handler gets its parameters as in a real run, without the one that belongs to the plan.
  own.erase("plan_type");
  // The handler logs what it does as done ("formatted /dev/sdb"); in a plan each line
  // says it is one, so that no reader of the task's log takes it for a change made.
  const core::LogFunc planned = [&log](std::string_view line) {
    log(fmt::format("{}{}", kPlanLogPrefix, line));
  };
  planned(fmt::format("planning {}: nothing on this node is changed", type));
  auto result = handler->Run(ctx, own, planned);
  // If the handler fails, the plan fails with the handler's message and the steps recorded so far
  // are not returned.
  if (!result)
    return core::Fail(
        core::Wrapf(result.error(), "plan of {}: {}", type, result.error().Message()));
  w.Key("steps").BeginArray();
  for (const PlanStep& step : recorder->Steps()) step.WriteJSON(w);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string PlanText(const std::string& plan_json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(plan_json);
  } catch (const nlohmann::json::exception&) {
    // Text that is not JSON is passed through, so the reader still sees what there is.
    return plan_json + "\n";
  }
  const std::string type = doc.value("plan_type", "");
  if (doc.contains("cannot_plan")) {
    return fmt::format("{} cannot be planned: {}\n", type, doc.value("cannot_plan", ""));
  }
  // A missing "steps" reads as null here, which is no array and so prints as no change.
  const nlohmann::json& steps = doc["steps"];
  if (!steps.is_array() || steps.empty()) {
    return fmt::format("plan of {}: no change\n", type);
  }
  std::string out =
      fmt::format("plan of {} ({} steps, nothing was changed):\n", type, steps.size());
  int n = 0;
  for (const nlohmann::json& s : steps) {
    const std::string kind = s.value("kind", "");
    std::string what;
    // A step with argv is a command and shows just that; the other fields describe a change to a
    // file.
    if (s.contains("argv")) {
      std::vector<std::string> argv = s["argv"].get<std::vector<std::string>>();
      what = core::Join(argv, " ");
    } else {
      what = s.value("path", "");
      if (s.value("directory", false)) what += " (directory)";
      if (s.contains("symlink_to")) what += " -> " + s.value("symlink_to", "");
      if (s.contains("hard_link_to")) what += " (hard link of " + s.value("hard_link_to", "") + ")";
      if (s.contains("renamed_from")) what += " (renamed from " + s.value("renamed_from", "") + ")";
      if (s.contains("mode")) what += " mode " + s.value("mode", "");
    }
    // The kind is padded to 7, the length of "service", so that what follows lines up.
    out += fmt::format("{:3}. {:7} {}\n", ++n, kind, what);
    if (s.contains("known_after")) {
      out += fmt::format("     known after: {}\n", s.value("known_after", ""));
    }
    for (const std::string& line : system::Lines(s.value("diff", ""))) {
      // Five blanks match the width of the number, its dot and the blank after it, so the diff
      // starts under the kind.
      out += "     " + line + "\n";
    }
  }
  return out;
}

}  // namespace kelpo::task

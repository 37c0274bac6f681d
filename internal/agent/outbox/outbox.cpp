#include "internal/agent/outbox/outbox.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/core/fs.h"
#include "internal/core/json_writer.h"

namespace kelpo::outbox {
namespace {

constexpr char kSuffix[] = ".json";
constexpr size_t kIDDigits = 20;

// An entry's name is its id in fixed width, so that a listing sorts by age.
std::string entryName(EntryID id) { return fmt::format("{:020}{}", id, kSuffix); }

std::optional<EntryID> parseName(std::string_view name) {
  if (name.size() != kIDDigits + sizeof kSuffix - 1 || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  EntryID id = 0;
  for (size_t i = 0; i < kIDDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    id = id * 10 + static_cast<EntryID>(name[i] - '0');
  }
  if (id == 0) return std::nullopt;
  return id;
}

std::string encodeRunning(uint64_t seq, const std::string& task_id, const std::string& type) {
  core::JsonWriter w;
  w.BeginObject()
      .Field("seq", seq)
      .Field("task_id", task_id)
      .Field("type", type)
      .Field("running", true)
      .EndObject();
  return w.Take();
}

std::string encodeResult(uint64_t seq, const Result& r) {
  core::JsonWriter w;
  w.BeginObject()
      .Field("seq", seq)
      .Field("task_id", r.TaskID)
      .Field("success", r.Success)
      .Field("error", r.Error)
      .Field("result_json", r.ResultJSON)
      .EndObject();
  return w.Take();
}

// decoded is an entry's file read back.
struct decoded {
  uint64_t seq = 0;
  bool running = false;
  Result result;
};

core::Result<decoded> decode(const std::string& text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    decoded d;
    d.seq = j.at("seq").get<uint64_t>();
    d.result.TaskID = j.at("task_id").get<std::string>();
    d.running = j.value("running", false);
    if (!d.running) {
      d.result.Success = j.at("success").get<bool>();
      d.result.Error = j.at("error").get<std::string>();
      d.result.ResultJSON = j.at("result_json").get<std::string>();
    }
    return d;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Errorf("decode entry: {}", e.what()));
  }
}

}  // namespace

Result Failure(std::string task_id, std::string error) {
  Result r;
  r.TaskID = std::move(task_id);
  r.Error = std::move(error);
  return r;
}

Outbox::Outbox(std::string dir, std::shared_ptr<core::Logger> logger, Limits limits)
    : dir_(std::move(dir)),
      logger_(logger ? std::move(logger) : core::DefaultLogger()),
      limits_(limits) {}

core::Result<std::shared_ptr<Outbox>> Outbox::Open(const std::string& dir,
                                                   std::shared_ptr<core::Logger> logger,
                                                   Limits limits) {
  if (auto st = core::MkdirAll(dir, 0700); !st) return core::Fail(st.error());
  // Results may hold what a task read from the node: owner-only, whatever it was.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return core::Fail(core::OsError("chmod", dir, errno));
  }
  std::shared_ptr<Outbox> box(new Outbox(dir, std::move(logger), limits));
  if (auto st = box->load(); !st) return core::Fail(st.error());
  return box;
}

std::string Outbox::path(EntryID id) const { return dir_ + "/" + entryName(id); }

core::Status Outbox::load() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return core::Fail(core::OsError("open", dir_, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());

  std::vector<std::pair<EntryID, Entry>> found;
  for (const std::string& name : names) {
    // A temporary is what a crash left of a write that never took place.
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) {
      (void)::unlink((dir_ + "/" + name).c_str());
      continue;
    }
    auto id = parseName(name);
    if (!id) continue;
    next_id_ = std::max(next_id_, *id + 1);
    const std::string file = dir_ + "/" + name;
    auto text = core::ReadFile(file, limits_.MaxBytes * 2 + 4096);
    core::Result<decoded> entry = text ? decode(*text) : core::Fail(text.error());
    if (!entry) {
      logger_->Warn("outbox: unreadable entry removed",
                    {core::Attr("entry", name), core::ErrAttr(entry.error())});
      (void)::unlink(file.c_str());
      continue;
    }
    next_seq_ = std::max(next_seq_, entry->seq + 1);
    found.push_back({*id, Entry{.seq = entry->seq,
                                .task_id = entry->result.TaskID,
                                .bytes = text->size(),
                                .running = entry->running}});
  }
  for (auto& [id, entry] : found) index(id, std::move(entry));
  return {};
}

core::Result<EntryID> Outbox::write(EntryID id, const std::string& text) {
  const bool fresh = id == 0;
  for (;;) {
    if (fresh) {
      std::lock_guard lock(mu_);
      id = next_id_++;
    }
    const std::string file = path(id);
    auto staged = core::StagedFile::Stage(file, text, 0600, {.NoReplace = fresh});
    if (!staged) return core::Fail(staged.error());
    if (auto st = staged->Commit(); !st) {
      // Another process took the name first.
      if (fresh && st.error().IsErrno(EEXIST)) continue;
      return core::Fail(st.error());
    }
    if (auto st = core::SyncDir(dir_); !st) {
      // The entry is in place and complete; only a power cut could still undo it.
      logger_->Warn("outbox: entry not synced",
                    {core::Attr("entry", entryName(id)), core::ErrAttr(st.error())});
    }
    return id;
  }
}

core::Result<EntryID> Outbox::Put(const Result& result, bool claimed) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = next_seq_++;
  }
  const std::string text = encodeResult(seq, result);
  auto id = write(0, text);
  if (!id) {
    logger_->Warn("outbox: result not saved",
                  {core::Attr("task_id", result.TaskID), core::ErrAttr(id.error())});
    return id;
  }
  index(*id, Entry{.seq = seq, .task_id = result.TaskID, .bytes = text.size(), .claimed = claimed});
  return id;
}

core::Result<EntryID> Outbox::Begin(const std::string& task_id, const std::string& type) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = next_seq_++;
  }
  const std::string text = encodeRunning(seq, task_id, type);
  auto id = write(0, text);
  if (!id) {
    logger_->Warn("outbox: running task not recorded",
                  {core::Attr("task_id", task_id), core::ErrAttr(id.error())});
    return id;
  }
  index(*id, Entry{.seq = seq, .task_id = task_id, .bytes = text.size(), .running = true});
  return id;
}

core::Status Outbox::Finish(EntryID id, const Result& result) {
  uint64_t seq = 0;
  bool claimed = false;
  {
    std::lock_guard lock(mu_);
    seq = next_seq_++;
    if (auto it = entries_.find(id); it != entries_.end()) claimed = it->second.claimed;
  }
  const std::string text = encodeResult(seq, result);
  if (auto st = write(id, text); !st) {
    logger_->Warn("outbox: result not saved",
                  {core::Attr("task_id", result.TaskID), core::ErrAttr(st.error())});
    return core::Fail(st.error());
  }
  index(id, Entry{.seq = seq, .task_id = result.TaskID, .bytes = text.size(), .claimed = claimed});
  return {};
}

size_t Outbox::RecoverInterrupted() {
  std::vector<std::pair<EntryID, std::string>> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) {
      if (e.running) running.emplace_back(id, e.task_id);
    }
  }
  size_t n = 0;
  for (const auto& [id, task_id] : running) {
    logger_->Warn(kInterruptedError, {core::Attr("task_id", task_id)});
    if (Finish(id, Failure(task_id, kInterruptedError))) ++n;
  }
  return n;
}

void Outbox::index(EntryID id, Entry entry) {
  std::vector<std::pair<EntryID, std::string>> dropped;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      bytes_ -= it->second.bytes;
      entries_.erase(it);
    }
    bytes_ += entry.bytes;
    entries_.emplace(id, std::move(entry));
    auto results = static_cast<size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const auto& kv) { return !kv.second.running; }));
    while (results > limits_.MaxResults || bytes_ > limits_.MaxBytes) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.running) continue;
        if (oldest == entries_.end() || it->second.seq < oldest->second.seq) oldest = it;
      }
      if (oldest == entries_.end()) break;
      dropped.emplace_back(oldest->first, oldest->second.task_id);
      bytes_ -= oldest->second.bytes;
      entries_.erase(oldest);
      --results;
    }
  }
  for (const auto& [victim, task_id] : dropped) {
    logger_->Warn("outbox full; result dropped", {core::Attr("task_id", task_id)});
    (void)::unlink(path(victim).c_str());
  }
}

std::vector<EntryID> Outbox::ClaimPending() {
  std::vector<std::pair<uint64_t, EntryID>> order;
  std::lock_guard lock(mu_);
  for (auto& [id, e] : entries_) {
    if (e.running || e.claimed) continue;
    e.claimed = true;
    order.emplace_back(e.seq, id);
  }
  std::sort(order.begin(), order.end());
  std::vector<EntryID> ids;
  ids.reserve(order.size());
  for (const auto& [seq, id] : order) ids.push_back(id);
  return ids;
}

void Outbox::Claim(EntryID id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.claimed = true;
}

core::Result<Result> Outbox::Load(EntryID id) {
  const std::string file = path(id);
  auto text = core::ReadFile(file, limits_.MaxBytes * 2 + 4096);
  core::Result<decoded> entry = text ? decode(*text) : core::Fail(text.error());
  if (!entry) {
    // Gone already (dropped past the bounds, say) is no news; anything else is.
    if (!text && text.error().IsErrno(ENOENT)) return core::Fail(entry.error());
    logger_->Warn("outbox: unreadable entry removed",
                  {core::Attr("entry", entryName(id)), core::ErrAttr(entry.error())});
    Remove(id);
    return core::Fail(entry.error());
  }
  if (entry->running) {
    Release(id);
    return core::Fail(core::Errorf("outbox: entry {} is a running task", entryName(id)));
  }
  return std::move(entry->result);
}

void Outbox::Remove(EntryID id) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
  // Not synced: should the removal be lost in a crash, the result is sent once more,
  // which the server must allow for anyway.
  (void)::unlink(path(id).c_str());
}

void Outbox::Release(EntryID id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.claimed = false;
}

size_t Outbox::Results() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [](const auto& kv) { return !kv.second.running; }));
}

size_t Outbox::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [](const auto& kv) { return kv.second.running; }));
}

}  // namespace kelpo::outbox

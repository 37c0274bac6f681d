#include "internal/core/log_batch.h"

#include <utility>

namespace kelpo::core {
namespace {

thread_local LogBatch* current = nullptr;

}  // namespace

LogBatch::LogBatch() : outermost_(current == nullptr) {
  if (outermost_) current = this;
}

LogBatch::~LogBatch() {
  if (!outermost_) return;
  // Closed before handing on: a line a sink logs while it takes its lines goes its
  // own way instead of into a batch that is ending.
  current = nullptr;
  for (std::size_t i = 0; i < held_.size(); ++i) deliver(i);
}

bool LogBatch::Hold(const std::shared_ptr<Sink>& sink, std::string_view line) {
  LogBatch* b = current;
  if (b == nullptr) return false;
  std::size_t i = 0;
  while (i < b->held_.size() && b->held_[i].sink != sink) ++i;
  if (i == b->held_.size()) b->held_.push_back(held{sink, {}, 0});
  held& h = b->held_[i];
  h.lines.emplace_back(line);
  h.bytes += line.size();
  if (h.lines.size() >= kLogBatchLines || h.bytes >= kLogBatchBytes) b->deliver(i);
  return true;
}

void LogBatch::deliver(std::size_t i) {
  // Taken out first: the sink may hold lines of its own meanwhile, which may move
  // held_ in memory.
  std::vector<std::string> lines = std::move(held_[i].lines);
  held_[i].lines.clear();
  held_[i].bytes = 0;
  if (lines.empty()) return;
  std::shared_ptr<Sink> sink = held_[i].sink;
  sink->Deliver(lines);
}

}  // namespace kelpo::core

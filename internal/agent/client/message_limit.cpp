#include "internal/agent/client/message_limit.h"

#include <fmt/format.h>

namespace kelpo::client {

size_t MessageBytes(const v1::ConnectRequest& msg) { return msg.ByteSizeLong(); }

bool FitTaskResult(v1::ConnectRequest& msg, size_t limit) {
  const size_t bytes = MessageBytes(msg);
  if (bytes <= limit) return false;
  v1::TaskResult* r = msg.mutable_task_result();
  r->set_success(false);
  r->clear_result_json();
  r->set_error(
      fmt::format("result of {} bytes exceeds the message limit of {} bytes", bytes, limit));
  return true;
}

void FitTaskLog(v1::ConnectRequest& msg, size_t limit) {
  if (MessageBytes(msg) <= limit) return;
  v1::TaskLog* l = msg.mutable_task_log();
  std::string line = std::move(*l->mutable_line());
  const std::string marker =
      fmt::format(" [line of {} bytes cut to the message limit of {} bytes]", line.size(), limit);
  l->clear_line();
  // The rest of the message, and room for the line's length prefix at its widest.
  const size_t fixed = MessageBytes(msg) + 1 + 10 + marker.size();
  size_t keep = limit > fixed ? limit - fixed : 0;
  if (keep > line.size()) keep = line.size();
  // Not inside a UTF-8 sequence: back off over its continuation bytes.
  while (keep > 0 && keep < line.size() &&
         (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  line.resize(keep);
  line += marker;
  l->set_line(std::move(line));
}

}  // namespace kelpo::client

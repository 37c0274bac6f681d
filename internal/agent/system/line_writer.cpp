#include "internal/agent/system/line_writer.h"

#include <cstring>

namespace kelpo::system {
namespace {

// The offset of the first line end in `data`, or npos. memchr keeps the scan
// vectorised, which matters for programs that print hundreds of megabytes; with
// `has_cr` false (the chunk holds no "\r", the usual case) one scan suffices.
size_t findLineEnd(std::string_view data, bool has_cr) {
  const char* p = data.data();
  const void* nl = std::memchr(p, '\n', data.size());
  size_t limit =
      nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - p) : data.size();
  if (has_cr) {
    const void* cr = std::memchr(p, '\r', limit);
    if (cr != nullptr) return static_cast<size_t>(static_cast<const char*>(cr) - p);
  }
  return nl != nullptr ? limit : std::string_view::npos;
}

}  // namespace

void lineWriter::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  bool has_cr = std::memchr(chunk.data(), '\r', chunk.size()) != nullptr;
  if (!buf_.empty()) {
    if (buf_.back() == '\r') {
      // The held-back "\r" ends the pending line; a "\n" right after it belongs to it.
      if (chunk.empty()) return;
      log_(std::string_view(buf_.data(), buf_.size() - 1));
      buf_.clear();
      if (chunk.front() == '\n') chunk.remove_prefix(1);
    } else {
      size_t end = findLineEnd(chunk, has_cr);
      if (end == std::string_view::npos || (chunk[end] == '\r' && end + 1 == chunk.size())) {
        buf_.append(chunk);
        return;
      }
      buf_.append(chunk.data(), end);
      size_t term = (chunk[end] == '\r' && chunk[end + 1] == '\n') ? 2 : 1;
      log_(buf_);
      buf_.clear();
      chunk.remove_prefix(end + term);
    }
  }
  deliverFrom(chunk, has_cr);
}

void lineWriter::deliverFrom(std::string_view data, bool has_cr) {
  for (;;) {
    size_t end = findLineEnd(data, has_cr);
    if (end == std::string_view::npos || (data[end] == '\r' && end + 1 == data.size())) {
      buf_.assign(data);
      return;
    }
    size_t term = (data[end] == '\r' && data[end + 1] == '\n') ? 2 : 1;
    log_(data.substr(0, end));
    data.remove_prefix(end + term);
  }
}

void lineWriter::Flush() {
  std::lock_guard lock(mu_);
  if (buf_.empty()) return;
  std::string_view rest = buf_;
  if (rest.back() == '\n') rest.remove_suffix(1);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  log_(rest);
  buf_.clear();
}

}  // namespace kelpo::system

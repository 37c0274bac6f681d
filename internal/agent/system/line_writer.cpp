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

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the first piece of an over-long line ends: at kMaxLineBytes, moved back to the
// start of a UTF-8 sequence cut there, so that a character is never split in two.
// Requires line.size() > kMaxLineBytes.
size_t pieceEnd(std::string_view line) {
  size_t cut = kMaxLineBytes;
  for (int i = 0; i < 3 && isContinuation(line[cut]); ++i) --cut;
  return isContinuation(line[cut]) ? kMaxLineBytes : cut;
}

}  // namespace

void lineWriter::emit(std::string_view line) {
  while (line.size() > kMaxLineBytes) {
    size_t cut = pieceEnd(line);
    log_(line.substr(0, cut));
    line.remove_prefix(cut);
  }
  log_(line);
}

void lineWriter::deliverLongPending() {
  size_t content = buf_.size();
  if (content > 0 && buf_.back() == '\r') --content;  // a held-back terminator
  if (content <= kMaxLineBytes) return;
  std::string_view rest(buf_.data(), content);
  size_t taken = 0;
  while (rest.size() > kMaxLineBytes) {
    size_t cut = pieceEnd(rest);
    log_(rest.substr(0, cut));
    rest.remove_prefix(cut);
    taken += cut;
  }
  buf_.erase(0, taken);
}

void lineWriter::Write(std::string_view chunk) {
  // Nothing to deliver; and a view without storage must not reach memchr.
  if (chunk.empty()) return;
  std::lock_guard lock(mu_);
  bool has_cr = std::memchr(chunk.data(), '\r', chunk.size()) != nullptr;
  if (!buf_.empty()) {
    if (buf_.back() == '\r') {
      // The held-back "\r" ends the pending line; a "\n" right after it belongs to it.
      emit(std::string_view(buf_.data(), buf_.size() - 1));
      buf_.clear();
      if (chunk.front() == '\n') chunk.remove_prefix(1);
    } else {
      size_t end = findLineEnd(chunk, has_cr);
      if (end == std::string_view::npos || (chunk[end] == '\r' && end + 1 == chunk.size())) {
        buf_.append(chunk);
        deliverLongPending();
        return;
      }
      buf_.append(chunk.data(), end);
      size_t term = (chunk[end] == '\r' && chunk[end + 1] == '\n') ? 2 : 1;
      emit(buf_);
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
      deliverLongPending();
      return;
    }
    size_t term = (data[end] == '\r' && data[end + 1] == '\n') ? 2 : 1;
    emit(data.substr(0, end));
    data.remove_prefix(end + term);
  }
}

void lineWriter::Flush() {
  std::lock_guard lock(mu_);
  if (buf_.empty()) return;
  std::string_view rest = buf_;
  if (rest.back() == '\n') rest.remove_suffix(1);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  emit(rest);
  buf_.clear();
}

}  // namespace kelpo::system

/*
 * Copies each piece between newlines into a string of its own, so the result outlives text; empty
 * text gives one empty piece.
 */
#include "internal/agent/storage/lines.h"

namespace kelpo::storage::internal {

std::vector<std::string> splitAll(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    out.emplace_back(text.substr(start, nl - start));
  }
  out.emplace_back(text.substr(start));
  return out;
}

}  // namespace kelpo::storage::internal

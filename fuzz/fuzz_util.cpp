/*
 * Passes raw fuzz input through the agent's own line splitter, so that parsers see lines as a
 * handler would, and turns a failed check into an abort.
 */
#include "fuzz/fuzz_util.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/agent/system/line_writer.h"
#include "internal/core/text.h"

namespace kelpo::fuzz {

std::vector<std::string> ToolLines(std::string_view bytes) {
  std::vector<std::string> lines;
  system::lineWriter writer([&lines](std::string_view line) { lines.emplace_back(line); });
  writer.Write(bytes);
  // Delivers a last line that lacks its newline; without this, "a\nb" would give only "a".
  writer.Flush();
  return lines;
}

std::string ToolOutput(std::string_view bytes) {
  std::string text;
  for (const auto& line : ToolLines(bytes)) {
    text += line;
    text += '\n';
  }
  return text;
}

void Fail(std::string_view what) {
  // The precision bounds the read, since a string_view need not end in NUL.
  std::fprintf(stderr, "fuzz: invariant broken: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

void RequireJSON(std::string_view text) {
  if (!nlohmann::json::accept(text)) Fail("not a JSON document: " + core::Quote(text));
}

}  // namespace kelpo::fuzz

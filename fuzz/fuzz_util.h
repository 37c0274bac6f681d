// Helpers shared by the fuzz targets: the input as text, tool output as the handlers
// receive it, and the checks whose failure is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelpo::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// ToolLines gives the lines that a Commander's log callback receives when a program
// prints `bytes`: split by the process layer's lineWriter, the rest flushed at exit.
std::vector<std::string> ToolLines(std::string_view bytes);

// ToolOutput is the text that system::capture collects from the same output: each
// line followed by "\n".
std::string ToolOutput(std::string_view bytes);

// Fail reports a broken invariant and aborts, which the fuzzer records as a crash.
[[noreturn]] void Fail(std::string_view what);

// RequireJSON fails unless text is one well-formed JSON document in valid UTF-8, as
// every result document must be whatever bytes went into it.
void RequireJSON(std::string_view text);

}  // namespace kelpo::fuzz

// system::lineWriter splits the output of every program the agent runs into lines.
// The lines must not depend on how the pipe happened to cut the output: the input's
// first byte seeds the chunk sizes, and the lines of the rest written in those
// chunks must equal the lines of the rest written at once.
#include <fmt/format.h>

#include "fuzz/fuzz_util.h"
#include "internal/agent/system/line_writer.h"
#include "internal/core/text.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned seed = data[0];
  std::string_view rest = fuzz::Text(data + 1, size - 1);
  const std::vector<std::string> whole = fuzz::ToolLines(rest);

  std::vector<std::string> chunked;
  system::lineWriter writer([&chunked](std::string_view line) { chunked.emplace_back(line); });
  while (!rest.empty()) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(rest.size(), 1 + (seed >> 16) % 17);
    writer.Write(rest.substr(0, n));
    rest.remove_prefix(n);
    if ((seed >> 8) % 5 == 0) writer.Write({});
  }
  writer.Flush();
  if (chunked != whole) {
    fuzz::Fail(fmt::format("chunked writes give {} lines, one write {} (seed {})", chunked.size(),
                           whole.size(), data[0]));
  }
  return 0;
}

#include "internal/agent/system/capture.h"

namespace kelpo::system {

const core::LogFunc discard = [](std::string_view) {};

namespace {

core::LogFunc collector(Captured& out) {
  return [&out](std::string_view line) {
    out.Text.append(line);
    out.Text.push_back('\n');
  };
}

}  // namespace

Captured capture(const core::Context& ctx, const Commander& cmd, const std::string& program,
                 const std::vector<std::string>& args) {
  Captured out;
  out.Err = cmd.Run(ctx, collector(out), program, args);
  return out;
}

Captured probe(const core::Context& ctx, const Commander& cmd, const std::string& program,
               const std::vector<std::string>& args) {
  Captured out;
  out.KnownAfter = cmd.KnownAfter(args);
  if (!out.KnownAfter.empty()) {
    out.Text = KnownAfterText(out.KnownAfter) + "\n";
    return out;
  }
  out.Err = cmd.Read(ctx, collector(out), program, args);
  return out;
}

std::string KnownAfterText(std::string_view change) {
  return "<known after " + std::string(change) + ">";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty entry: "a\n\nb\n" gives "a", "", "b".
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // Without a closing newline, the last piece runs to the end, and start becomes size + 1,
    // ending the loop.
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text, start, nl - start);
    start = nl + 1;
  }
  return lines;
}

}  // namespace kelpo::system

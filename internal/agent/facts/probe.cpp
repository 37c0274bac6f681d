/*
 * Runs one external command under a deadline and collects its output in memory, reducing a failed
 * lookup, a failed start or a timeout to empty text.
 */
#include "internal/agent/facts/probe.h"

#include <algorithm>

#include "internal/agent/system/commander.h"
#include "internal/agent/system/process.h"

namespace kelpo::facts {
namespace {

// With 1048570 bytes held, a 4096-byte chunk adds only 6.
constexpr size_t kMaxOutput = 1 << 20;

}  // namespace

std::string RunProbe(const std::string& program, const std::vector<std::string>& args,
                     ProbeOutput mode, core::Duration limit) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = system::LookPath(program);
    if (!found) return {};
    path = *found;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // The program sees the name as given, not the resolved path. These pointers borrow from the
  // parameters.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  core::Context ctx = core::Context::WithTimeout(core::Context::Background(), limit);
  std::string out;
  auto cause = system::RunProcess(
      ctx, path, argv.data(), nullptr,
      mode == ProbeOutput::kCombined ? system::Stderr::kMerged : system::Stderr::kDiscard,
      [&out](std::string_view chunk) {
        // Past the cap the output is drained and dropped, so the child never blocks.
        out.append(chunk.substr(0, kMaxOutput - std::min(kMaxOutput, out.size())));
      });
  // Read before Cancel, so that it reflects the deadline alone.
  const bool timed_out = ctx.Done();
  ctx.Cancel();  // releases the deadline timer at once
  if (timed_out) return {};
  // Other causes, such as a non-zero exit, keep the output.
  if (cause && cause->Is(core::ErrorKind::kExecFailed)) return {};
  return out;
}

}  // namespace kelpo::facts

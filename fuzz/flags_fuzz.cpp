// The agent's settings: KELPO_AGENT_* variables, then the command line through the
// agent's own flag set. The input is a list of texts separated by NUL bytes; each is
// an argument, and each of the form NAME=VALUE is also an environment variable.
#include <sstream>

#include "fuzz/fuzz_util.h"
#include "internal/agent/config/config.h"
#include "internal/core/flags.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::Text(data, size);
  for (;;) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  config::Config cfg = config::FromEnv([&args](std::string_view name) {
    for (const auto& a : args) {
      if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
        return a.substr(name.size() + 1);
      }
    }
    return std::string();
  });
  std::ostringstream out;
  bool show_version = false;
  core::FlagSet flags("kelpo-agent", out);
  flags.Bool("version", &show_version, "print version and exit");
  cfg.BindFlags(flags);
  (void)flags.Parse(args);
  return 0;
}

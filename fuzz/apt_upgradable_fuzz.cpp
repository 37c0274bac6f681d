// The output of `apt list --upgradable`, joined with the installed packages into the
// inventory and its result document. The installed list is dpkg-query's output: the
// input's part before its first NUL byte, when it has one.
#include "fuzz/fuzz_util.h"
#include "internal/agent/apt/apt.h"
#include "internal/core/json_writer.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view upgradable = fuzz::Text(data, size);
  std::string_view installed;
  if (const size_t nul = upgradable.find('\0'); nul != std::string_view::npos) {
    installed = upgradable.substr(0, nul);
    upgradable.remove_prefix(nul + 1);
  }
  apt::ListResult result;
  result.Packages =
      apt::internal::mergeInventory(fuzz::ToolLines(installed), fuzz::ToolLines(upgradable));
  core::JsonWriter w;
  result.WriteJSON(w);
  fuzz::RequireJSON(w.Take());
  return 0;
}

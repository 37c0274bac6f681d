// The output of `lsblk -J -b`, with the numbers and flags that lsblk versions write
// as numbers or as strings: the discovery's device list and its result document, and
// the flexible number reader on its own. A number it reads must read back the same
// from its decimal text.
#include <fmt/format.h>

#include "fuzz/fuzz_util.h"
#include "internal/agent/storage/lsblk.h"
#include "internal/core/json_writer.h"
#include "internal/core/text.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto devices = storage::parseLsblk(text)) {
    core::JsonWriter w;
    w.BeginArray();
    for (const auto& d : *devices) d.WriteJSON(w);
    w.EndArray();
    fuzz::RequireJSON(w.Take());
  }

  if (auto n = storage::flexInt64(text)) {
    const std::string decimal = fmt::format("{}", *n);
    auto again = storage::flexInt64(decimal);
    if (!again || *again != *n) {
      fuzz::Fail(fmt::format("flexInt64 {} gives {}, which reads back differently",
                             core::Quote(text), *n));
    }
  }
  (void)storage::flexBool(text);
  return 0;
}

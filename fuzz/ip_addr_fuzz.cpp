// The output of `ip -o -4 addr show`, as the overlay verification reads it: the
// first address of each interface, and the interface that carries a given host.
#include "fuzz/fuzz_util.h"
#include "internal/agent/wireguard/verify.h"
#include "internal/agent/wireguard/wireguard.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto addrs = wireguard::internal::parseIPAddr(fuzz::ToolOutput(fuzz::Text(data, size)));
  for (const auto& [name, address] : addrs) {
    (void)wireguard::internal::interfaceForHost(addrs, wireguard::OverlayHost(address));
  }
  (void)wireguard::internal::interfaceForHost(addrs, "10.10.0.5");
  return 0;
}

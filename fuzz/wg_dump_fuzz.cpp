// The output of `wg show wg0 dump`: the peers with their handshake ages, and the
// verification document that carries them.
#include "fuzz/fuzz_util.h"
#include "internal/agent/wireguard/verify.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fixed clock: the handshake times in the output are what varies.
  const core::WallTime now{std::chrono::seconds(1718000000)};
  wireguard::VerifyResult result;
  result.Interface = "wg0";
  result.InterfaceUp = true;
  result.Peers = wireguard::internal::parseWgDump(fuzz::ToolOutput(fuzz::Text(data, size)), now);
  wireguard::internal::deriveVerdict(result);
  fuzz::RequireJSON(wireguard::internal::marshalVerify(result));
  return 0;
}

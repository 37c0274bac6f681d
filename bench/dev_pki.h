// OpenDevPKI: the test PKI that the benchmarks' control plane and agents run with,
// opened the way a benchmark wants it: failures said on standard error.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/testing/test_pki.h"

namespace kelpo::bench {

// OpenDevPKI creates the CA in dir (ca.pem, for the agent's --enroll-ca-file) with a
// server certificate and a client certificate for client_cn; on failure it says why on
// standard error and gives nothing.
inline std::optional<testing::TestPKI> OpenDevPKI(const std::string& dir,
                                                  std::string_view client_cn = "bench-node") {
  auto pki = testing::TestPKI::Open(dir, client_cn);
  if (!pki) {
    std::fprintf(stderr, "test PKI: %s\n", pki.error().Message().c_str());
    return std::nullopt;
  }
  return std::move(*pki);
}

}  // namespace kelpo::bench

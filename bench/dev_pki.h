// DevPKI: the throwaway CA and server certificate that the benchmarks' control plane
// runs with.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cmd/kelpo-devcp/agent_server.h"
#include "cmd/kelpo-devcp/ca.h"

namespace kelpo::bench {

struct DevPKI {
  std::shared_ptr<devcp::CA> ca;
  devcp::ServerTls tls;
};

// OpenDevPKI creates the CA in dir and issues the server certificate; on failure it
// says why on standard error and gives nothing.
inline std::optional<DevPKI> OpenDevPKI(const std::string& dir) {
  auto ca = devcp::CA::Open(dir);
  if (!ca) {
    std::fprintf(stderr, "CA: %s\n", ca.error().Message().c_str());
    return std::nullopt;
  }
  auto server_cert = (*ca)->IssueServer();
  if (!server_cert) {
    std::fprintf(stderr, "server certificate: %s\n", server_cert.error().Message().c_str());
    return std::nullopt;
  }
  return DevPKI{*ca, devcp::ServerTls{(*ca)->CertPEM(), server_cert->CertPEM, server_cert->KeyPEM}};
}

}  // namespace kelpo::bench

// TestPKI: throwaway certificates for tests and benchmarks that speak mutual TLS, issued
// by the development control plane's own CA, so that they look exactly like what the
// agent meets in the demo and the end-to-end tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/kelpo-devcp/agent_server.h"
#include "cmd/kelpo-devcp/ca.h"
#include "internal/core/error.h"

namespace kelpo::testing {

// TestPKI holds a devcp::CA, a serverAuth certificate for "localhost" and 127.0.0.1
// and a clientAuth certificate with a chosen subject CN, all ECDSA P-256 with SEC 1
// keys. Immutable once made; safe to read from any thread. A default-constructed one
// is empty, a place to assign a made one to.
class TestPKI {
 public:
  // New keeps the CA in memory only.
  [[nodiscard]] static core::Result<TestPKI> New(std::string_view client_cn = "node-1");
  // Open keeps the CA in dir, as devcp::CA::Open does (ca.pem, ca-key.pem), for a
  // program that reads ca.pem, such as the agent given --enroll-ca-file.
  [[nodiscard]] static core::Result<TestPKI> Open(const std::string& dir,
                                                  std::string_view client_cn = "node-1");

  // The CA itself, to issue more certificates or to serve enrollment.
  const std::shared_ptr<devcp::CA>& Authority() const { return ca_; }
  // The CA certificate: the only trust root of both sides.
  const std::string& CAPEM() const { return ca_->CertPEM(); }
  const devcp::CertAndKey& Server() const { return server_; }
  const devcp::CertAndKey& Client() const { return client_; }
  // What a server of the agent service listens with: the server certificate, and the
  // CA as the one issuer of client certificates it accepts.
  devcp::ServerTls ServerTls() const;

 private:
  [[nodiscard]] static core::Result<TestPKI> issue(std::shared_ptr<devcp::CA> ca,
                                                   std::string_view client_cn);

  std::shared_ptr<devcp::CA> ca_;
  devcp::CertAndKey server_;
  devcp::CertAndKey client_;
};

}  // namespace kelpo::testing

/*
 * Takes a new CA or one opened from a directory and has it issue a server and a client
 * certificate. Both entry points share the issuing step, and the first failure is returned as the
 * error.
 */
#include "internal/testing/test_pki.h"

#include <utility>

namespace kelpo::testing {

core::Result<TestPKI> TestPKI::New(std::string_view client_cn) {
  auto ca = devcp::CA::New();
  if (!ca) return core::Fail(ca.error());
  return issue(std::move(*ca), client_cn);
}

core::Result<TestPKI> TestPKI::Open(const std::string& dir, std::string_view client_cn) {
  auto ca = devcp::CA::Open(dir);
  if (!ca) return core::Fail(ca.error());
  return issue(std::move(*ca), client_cn);
}

core::Result<TestPKI> TestPKI::issue(std::shared_ptr<devcp::CA> ca, std::string_view client_cn) {
  auto server = ca->IssueServer();
  if (!server) return core::Fail(server.error());
  auto client = ca->IssueClient(client_cn);
  if (!client) return core::Fail(client.error());
  // Filled only after both certificates exist, so no caller receives a partly made object.
  TestPKI pki;
  pki.ca_ = std::move(ca);
  pki.server_ = std::move(*server);
  pki.client_ = std::move(*client);
  return pki;
}

// Needs a made object: in a default-constructed one ca_ is null.
devcp::ServerTls TestPKI::ServerTls() const {
  return devcp::ServerTls{ca_->CertPEM(), server_.CertPEM, server_.KeyPEM};
}

}  // namespace kelpo::testing

// The development control plane's enrollment endpoint: an HTTPS server on 127.0.0.1
// that exchanges an accepted pairing token and a certificate signing request for a
// client certificate issued by the development CA.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kelpo-devcp/ca.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"

namespace kelpo::devcp {

// ForcedResponse replaces the endpoint's own answer to one request (tests).
struct ForcedResponse {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
};

// EnrollEndpoint serves POST /api/v1/agent/enroll with the JSON body
// {"pairing_token","csr_pem"}:
//   - a body that is not a JSON object with both texts: 400, text body;
//   - a token that is not one of the accepted tokens (compared in constant time;
//     empty tokens are never accepted, and tokens may be used again): 401, text body;
//   - a CSR that does not parse or whose signature fails: 400, text body;
//   - otherwise 200 {"node_id","cert_pem","ca_pem"} with node_id "node-" and 8 random
//     hex digits, cert_pem a clientAuth certificate whose subject CN is node_id, ca_pem
//     the CA certificate.
// Its TLS certificate is issued by the CA for localhost and 127.0.0.1, so a client
// that trusts CA::CertPEM() verifies it. All methods are thread-safe.
class EnrollEndpoint {
 public:
  static constexpr std::string_view kPath = "/api/v1/agent/enroll";

  // port 0 picks an ephemeral port, known from Port() after Start. logger may be null.
  EnrollEndpoint(std::shared_ptr<const CA> ca, std::vector<std::string> tokens, int port = 0,
                 std::shared_ptr<core::Logger> logger = nullptr);
  // Stops the server.
  ~EnrollEndpoint();
  EnrollEndpoint(const EnrollEndpoint&) = delete;
  EnrollEndpoint& operator=(const EnrollEndpoint&) = delete;

  // Start binds 127.0.0.1 and serves on a thread of its own; it returns once the
  // server accepts connections. Calling it on a started endpoint is an error.
  [[nodiscard]] core::Status Start();
  // Stop ends serving and waits for the server thread; a no-op when not started.
  void Stop();

  // The bound port (0 before Start).
  int Port() const;
  // "https://127.0.0.1:PORT/api/v1/agent/enroll".
  std::string URL() const;

  // ForceNext queues an answer for the next request, ahead of the endpoint's own
  // handling; queued answers are used once each, in order.
  void ForceNext(ForcedResponse response);
  // IssueNextWithCA answers the next request as usual (the token checked, the CSR
  // signed) but with ca_pem as the CA text; it queues with ForceNext's answers.
  void IssueNextWithCA(std::string ca_pem);
  // The raw bodies of every request to the path so far, in arrival order.
  std::vector<std::string> RequestBodies() const;
  // The node IDs issued so far, in order.
  std::vector<std::string> IssuedNodeIDs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelpo::devcp

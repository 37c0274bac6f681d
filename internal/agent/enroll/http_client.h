// The HTTPS exchange of enrollment: one POST of the pairing token and the certificate
// signing request to the control plane's enrollment endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace kelpo::enroll {

// HTTPClient holds the settings of the enrollment request. Start-up builds one and
// passes it in; postEnroll uses these defaults when given none. Every request is
// https only, TLS 1.2 or later, with the peer's certificate and host name verified,
// without any proxy and without following redirects.
struct HTTPClient {
  // A PEM file whose certificates are trusted in addition to the system's store, for a
  // control plane whose certificate the system does not cover. Empty: the system's
  // store alone.
  std::string ExtraCAFile;
  // The limit for the whole exchange, body included; a non-positive value means the
  // default, never unlimited.
  core::Duration Timeout = std::chrono::seconds(30);
  // The User-Agent header; start-up adds the agent version.
  std::string UserAgent = "kelpo-agent";
};

// EnrollResponse is the decoded body of a 200 answer.
struct EnrollResponse {
  std::string NodeID;  // read but not used: the node ID comes from the certificate
  std::string CertPEM;
  std::string CAPEM;
};

// At most this much of a response body is read; the rest is dropped unreported.
inline constexpr size_t kMaxResponseBody = 1 << 20;

// postEnroll posts {"pairing_token","csr_pem"} to url and decodes a 200 answer.
// http_client may be null for the defaults.
[[nodiscard]] core::Result<EnrollResponse> postEnroll(const HTTPClient* http_client,
                                                      const std::string& url,
                                                      std::string_view token,
                                                      std::string_view csr_pem);

namespace internal {

// decodeResponse reads the body of a 200 answer: JSON null is an empty answer; else
// an object whose members node_id, cert_pem and ca_pem, where present and not null,
// must be strings; other members are ignored. Errors are the decoder's texts.
[[nodiscard]] core::Result<EnrollResponse> decodeResponse(const std::string& body);

}  // namespace internal

}  // namespace kelpo::enroll

// Throwaway certificates for the client's tests: a CA, a server certificate for
// "localhost" and 127.0.0.1, and a client certificate, all ECDSA P-256, in memory.
#pragma once

#include <string>

namespace kelpo::client::testpki {

struct Pki {
  std::string CAPEM;
  std::string ServerCertPEM;
  std::string ServerKeyPEM;
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
};

// Make issues a fresh set; the client certificate's subject CN is clientCN. Any
// OpenSSL failure aborts the test binary: it is a broken test environment.
Pki Make(const std::string& clientCN);

}  // namespace kelpo::client::testpki

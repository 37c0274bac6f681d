// Identity is the agent's loaded mutual-TLS identity, read from the data directory by
// enroll::Load. The connection client and the self-update fetcher build their TLS
// credentials from it once; nothing changes it after loading.
#pragma once

#include <string>

namespace kelpo::enroll {

struct Identity {
  std::string CertificatePEM;  // cert.pem as read: the chain in order
  std::string PrivateKeyPEM;   // key.pem
  std::string CAPEM;           // every certificate of ca.pem, re-encoded as PEM, concatenated
  std::string NodeID;
};

}  // namespace kelpo::enroll

// A throwaway certificate authority for the development control plane and for tests:
// it keeps an ECDSA P-256 CA in a directory and issues the server certificate of the
// control plane and the client certificates of enrolled agents.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/crypto/openssl.h"

namespace kelpo::devcp {

// CertAndKey is an issued certificate with its new private key, both PEM. The key is
// SEC 1 ("EC PRIVATE KEY"), the form the agent keeps in key.pem.
struct CertAndKey {
  std::string CertPEM;
  std::string KeyPEM;
};

// CA holds the CA certificate and key of one directory. It is immutable once opened:
// every method is const and safe to call from any thread. Issued certificates carry a
// random 127-bit serial and are valid from five minutes ago (clock skew) for one year.
class CA {
 public:
  // Open reuses ca.pem and ca-key.pem in dir, or creates both when neither exists
  // (dir with its parents 0700, ca-key.pem 0600, ca.pem 0644). One file without the
  // other, a key that does not match the certificate, or an expired CA certificate is
  // an error; nothing is overwritten.
  [[nodiscard]] static core::Result<std::shared_ptr<CA>> Open(const std::string& dir);
  // New creates a CA that lives only in this process: for tests and benchmarks that
  // need certificates but no ca.pem on disk.
  [[nodiscard]] static core::Result<std::shared_ptr<CA>> New();

  ~CA();
  CA(const CA&) = delete;
  CA& operator=(const CA&) = delete;

  // CertPEM is the CA certificate, as stored in ca.pem: the trust root to hand to agents
  // (ca_pem of the enrollment answer) and to the server's client verification.
  const std::string& CertPEM() const { return cert_pem_; }

  // IssueServer issues a serverAuth certificate with a fresh key for the names
  // localhost and 127.0.0.1 (subject CN localhost).
  [[nodiscard]] core::Result<CertAndKey> IssueServer() const;

  // SignCSR checks the request's signature and issues a clientAuth certificate for its
  // public key with the subject CN nodeID. The request's subject and extensions are
  // ignored: the CA alone decides what the certificate says.
  [[nodiscard]] core::Result<std::string> SignCSR(std::string_view csr_pem,
                                                  std::string_view node_id) const;

  // IssueClient issues a clientAuth certificate with a fresh key and the subject CN
  // commonName, as an enrolled agent would hold; for tests that need an identity
  // without running an enrollment.
  [[nodiscard]] core::Result<CertAndKey> IssueClient(std::string_view common_name) const;

 private:
  CA(crypto::X509Ptr cert, crypto::PKeyPtr key, std::string cert_pem);

  // Signs a leaf certificate for pubkey; eku is "serverAuth" or "clientAuth", sans
  // the subjectAltName value or empty.
  [[nodiscard]] core::Result<std::string> issueLeaf(EVP_PKEY* pubkey, std::string_view cn,
                                                    const char* eku, const char* sans) const;

  crypto::X509Ptr cert_;
  crypto::PKeyPtr key_;
  std::string cert_pem_;
};

}  // namespace kelpo::devcp

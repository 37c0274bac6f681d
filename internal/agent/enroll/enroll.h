// Enrollment and the identity store: obtains the agent's client certificate from the
// control plane with a pairing token, keeps it with its key, the control plane's CA
// and the token's digest in the data directory, and loads that identity for use.
//
// Files in the data directory: key.pem (SEC 1 "EC PRIVATE KEY"), cert.pem and ca.pem
// (as the control plane sent them) and token.sha256 (64 lower-case hex digits, no line
// end); new files get mode 0600. All functions run on the start-up thread.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agent/enroll/http_client.h"
#include "internal/agent/enroll/identity.h"
#include "internal/core/error.h"
#include "internal/core/fs.h"
#include "internal/crypto/openssl.h"

namespace kelpo::enroll {

// IsEnrolled: key.pem, cert.pem and ca.pem all exist (links followed) and none is a
// directory. The token digest is not required.
bool IsEnrolled(const std::string& dir);

// TokenMatches: token.sha256, with surrounding white space removed, equals
// hashToken(token). An unreadable or missing file gives false.
bool TokenMatches(const std::string& dir, std::string_view token);

// Enroll provisions the directory unless it is already enrolled.
[[nodiscard]] core::Status Enroll(const std::string& dir, const std::string& url,
                                  std::string_view token, const HTTPClient* http_client);

// provision enrolls now, whether or not an identity exists (re-enrollment). Nothing is
// written before a 200 answer with both certificate texts has arrived; the four files
// are then staged as temporaries and renamed into place (key.pem, cert.pem, ca.pem,
// token.sha256) only once all are written, so a failure before the renames leaves the
// old identity whole.
[[nodiscard]] core::Status provision(const std::string& dir, const std::string& url,
                                     std::string_view token, const HTTPClient* http_client);

using PrivateKey = crypto::PKeyPtr;

// marshalKey encodes a private key in SEC 1 form, PEM-armoured as "EC PRIVATE KEY".
[[nodiscard]] core::Result<std::string> marshalKey(EVP_PKEY* key);

// Load reads the identity: the chain of cert.pem with the key of key.pem, which must
// match the first certificate, and the certificates of ca.pem. The node ID is the
// subject common name of the first certificate.
[[nodiscard]] core::Result<Identity> Load(const std::string& dir);

// The steps of enrollment, for this package and its tests.
namespace internal {

// hashToken is the lower-case hexadecimal SHA-256 of the token's bytes.
std::string hashToken(std::string_view token);

struct GeneratedCSR {
  PrivateKey Key;
  std::string CSRPEM;  // "CERTIFICATE REQUEST", subject CN=kelpo-agent, no extensions
};

// generateCSR makes a fresh P-256 key and a request signed with it (ECDSA with SHA-256).
[[nodiscard]] core::Result<GeneratedCSR> generateCSR();

// PendingFile is a written and synced temporary beside its target (a
// core::StagedFile). Commit renames it into place; a PendingFile destroyed without a
// successful Commit removes it.
class PendingFile {
 public:
  explicit PendingFile(core::StagedFile staged) : staged_(std::move(staged)) {}

  // Errors read "enroll: write NAME: rename TEMP TARGET: ..." with the base name.
  [[nodiscard]] core::Status Commit();
  const std::string& TempPath() const { return staged_.TempPath(); }

 private:
  core::StagedFile staged_;
};

// writeFile writes bytes to a new temporary ".NAME.tmp-XXXXXX" beside path, with the
// mode of the existing target or 0600 for a new file, and syncs it. A target that is a
// directory fails here, before anything is renamed. Errors read
// "enroll: write NAME: ..." with the base name.
[[nodiscard]] core::Result<PendingFile> writeFile(const std::string& path, std::string_view bytes);

}  // namespace internal

}  // namespace kelpo::enroll

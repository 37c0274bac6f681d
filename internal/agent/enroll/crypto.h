// Helpers shared by the enrollment sources and the development CA: PEM block scanning,
// certificate parsing and encoding. OpenSSL ownership types and error texts are those
// of internal/crypto/openssl.h.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace kelpo::enroll {

// PemBlock is one decoded "-----BEGIN TYPE-----" block.
struct PemBlock {
  std::string Type;
  bool HasHeaders = false;  // RFC 1421 headers such as Proc-Type (encrypted keys)
  std::string Bytes;        // the DER content
};

// decodePEM returns every well-formed block of text in order. Text around blocks and
// malformed blocks (bad base64, missing end line) are skipped, so that one damaged
// block does not hide the good ones after it.
std::vector<PemBlock> decodePEM(std::string_view text);

// parseCertificate parses one DER certificate; trailing bytes are an error.
[[nodiscard]] core::Result<std::shared_ptr<X509>> parseCertificate(std::string_view der);

// certificatesFromPEM parses the CERTIFICATE blocks without headers, skipping any that
// do not parse, as a trust pool is built.
std::vector<std::shared_ptr<X509>> certificatesFromPEM(std::string_view text);

// encodeCertificatePEM writes a certificate as a PEM "CERTIFICATE" block.
[[nodiscard]] core::Result<std::string> encodeCertificatePEM(X509* cert);

}  // namespace kelpo::enroll

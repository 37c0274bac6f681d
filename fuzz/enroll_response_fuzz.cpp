// The answer of the enrollment endpoint: the JSON body, then the certificate texts
// in it as the identity check reads them (PEM blocks, DER certificates, the CA pool
// re-encoded). The input is also read as PEM text directly, as the CA files are, so
// that the PEM reader is reached without a JSON string around it.
#include "fuzz/fuzz_util.h"
#include "internal/agent/enroll/crypto.h"
#include "internal/agent/enroll/http_client.h"

using namespace kelpo;

namespace {

void readCertificates(std::string_view pem) {
  for (const auto& block : enroll::decodePEM(pem)) {
    if (block.Type == "CERTIFICATE") (void)enroll::parseCertificate(block.Bytes);
  }
  for (const auto& cert : enroll::certificatesFromPEM(pem)) {
    (void)enroll::encodeCertificatePEM(cert.get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  readCertificates(text);
  auto resp = enroll::internal::decodeResponse(std::string(text));
  if (!resp) return 0;
  readCertificates(resp->CertPEM);
  readCertificates(resp->CAPEM);
  return 0;
}

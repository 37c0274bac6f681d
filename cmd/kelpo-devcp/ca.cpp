#include "cmd/kelpo-devcp/ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/agent/enroll/crypto.h"
#include "internal/agent/enroll/enroll.h"
#include "internal/core/fs.h"
#include "internal/crypto/openssl.h"

namespace kelpo::devcp {
namespace {

using crypto::BioPtr;
using crypto::BnPtr;
using crypto::OpenSSLError;
using crypto::PKeyPtr;
using crypto::X509ExtensionPtr;
using crypto::X509NamePtr;
using crypto::X509Ptr;
using crypto::X509ReqPtr;

constexpr long kSkewSeconds = 5 * 60;
constexpr int kCADays = 10 * 365;
constexpr int kLeafDays = 365;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

core::Result<PKeyPtr> newKey() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return core::Fail(OpenSSLError("generate P-256 key"));
  return key;
}

core::Status setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return core::Fail(OpenSSLError("random serial"));
  bytes[0] &= 0x7f;  // positive
  bytes[0] |= 0x01;  // never zero, and always the full width
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return core::Fail(OpenSSLError("set serial"));
  }
  return {};
}

core::Result<X509NamePtr> nameWithCN(std::string_view cn) {
  // RFC 5280 upper bound for a common name.
  if (cn.empty() || cn.size() > 64) {
    return core::Fail(core::Errorf("common name must be 1 to 64 characters, got {}", cn.size()));
  }
  X509NamePtr name(X509_NAME_new());
  if (!name || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(cn.data()),
                                          static_cast<int>(cn.size()), -1, 0) != 1) {
    return core::Fail(OpenSSLError("subject name"));
  }
  return name;
}

core::Status addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return core::Fail(OpenSSLError(fmt::format("extension {}", OBJ_nid2sn(nid))));
  }
  return {};
}

// newCert fills the fields every certificate of this CA shares.
core::Result<X509Ptr> newCert(EVP_PKEY* pubkey, X509_NAME* subject, int days) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_subject_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), pubkey) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kSkewSeconds) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) == nullptr) {
    return core::Fail(OpenSSLError("build certificate"));
  }
  if (auto st = setRandomSerial(cert.get()); !st) return core::Fail(st.error());
  return cert;
}

core::Result<std::pair<X509Ptr, PKeyPtr>> createCA() {
  auto key = newKey();
  if (!key) return core::Fail(key.error());
  auto name = nameWithCN("kelpo-devcp CA");
  if (!name) return core::Fail(name.error());
  auto cert = newCert(key->get(), name->get(), kCADays);
  if (!cert) return core::Fail(cert.error());
  if (X509_set_issuer_name(cert->get(), name->get()) != 1) {
    return core::Fail(OpenSSLError("issuer name"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert->get(), cert->get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto st = addExt(cert->get(), &ctx, nid, value); !st) return core::Fail(st.error());
  }
  if (X509_sign(cert->get(), key->get(), EVP_sha256()) <= 0) {
    return core::Fail(OpenSSLError("sign CA certificate"));
  }
  return std::pair{std::move(*cert), std::move(*key)};
}

}  // namespace

CA::CA(X509Ptr cert, PKeyPtr key, std::string cert_pem)
    : cert_(std::move(cert)), key_(std::move(key)), cert_pem_(std::move(cert_pem)) {}

CA::~CA() = default;

core::Result<std::shared_ptr<CA>> CA::New() {
  auto made = createCA();
  if (!made) return core::Fail(core::Wrap(made.error(), "devcp: create CA"));
  auto pem = enroll::encodeCertificatePEM(made->first.get());
  if (!pem) return core::Fail(core::Wrap(pem.error(), "devcp: create CA"));
  return std::shared_ptr<CA>(
      new CA(std::move(made->first), std::move(made->second), std::move(*pem)));
}

core::Result<std::shared_ptr<CA>> CA::Open(const std::string& dir) {
  const std::string cert_path = dir + "/ca.pem";
  const std::string key_path = dir + "/ca-key.pem";
  const bool have_cert = exists(cert_path);
  const bool have_key = exists(key_path);

  if (!have_cert && !have_key) {
    if (auto st = core::MkdirAll(dir, 0700); !st) {
      return core::Fail(core::Wrap(st.error(), "devcp: CA dir"));
    }
    auto made = createCA();
    if (!made) return core::Fail(core::Wrap(made.error(), "devcp: create CA"));
    auto pem = enroll::encodeCertificatePEM(made->first.get());
    if (!pem) return core::Fail(core::Wrap(pem.error(), "devcp: create CA"));
    auto kpem = enroll::marshalKey(made->second.get());
    if (!kpem) return core::Fail(core::Wrap(kpem.error(), "devcp: create CA"));
    // The key first: a certificate without its key would block the next start. Neither
    // replaces a file that another process created meanwhile.
    const core::WriteOptions create_only{.NoReplace = true};
    auto written = core::WriteFileAtomic(key_path, *kpem, 0600, create_only);
    OPENSSL_cleanse(kpem->data(), kpem->size());
    if (!written) {
      return core::Fail(core::Wrap(written.error(), "devcp: write CA key"));
    }
    if (auto st = core::WriteFileAtomic(cert_path, *pem, 0644, create_only); !st) {
      ::unlink(key_path.c_str());
      return core::Fail(core::Wrap(st.error(), "devcp: write CA certificate"));
    }
    return std::shared_ptr<CA>(
        new CA(std::move(made->first), std::move(made->second), std::move(*pem)));
  }
  if (have_cert != have_key) {
    return core::Fail(core::Errorf("devcp: {} exists without {}; remove it to create a new CA",
                                   have_cert ? cert_path : key_path,
                                   have_cert ? key_path : cert_path));
  }

  auto cert_text = core::ReadFile(cert_path);
  if (!cert_text) {
    return core::Fail(core::Wrap(cert_text.error(), "devcp: read CA"));
  }
  auto key_text = core::ReadFile(key_path);
  if (!key_text) {
    return core::Fail(core::Wrap(key_text.error(), "devcp: read CA"));
  }
  BioPtr cbio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
  X509Ptr cert(cbio ? PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return core::Fail(OpenSSLError(fmt::format("devcp: parse {}", cert_path)));
  BioPtr kbio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  PKeyPtr key(kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr) : nullptr);
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (!key) return core::Fail(OpenSSLError(fmt::format("devcp: parse {}", key_path)));
  if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) {
    ERR_clear_error();
    return core::Fail(core::Errorf("devcp: {} does not match the key of {}", key_path, cert_path));
  }
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) {
    return core::Fail(core::Errorf(
        "devcp: CA certificate {} has expired; remove ca.pem and ca-key.pem to create a new CA",
        cert_path));
  }
  auto pem = enroll::encodeCertificatePEM(cert.get());
  if (!pem) return core::Fail(core::Wrap(pem.error(), "devcp: read CA"));
  return std::shared_ptr<CA>(new CA(std::move(cert), std::move(key), std::move(*pem)));
}

core::Result<std::string> CA::issueLeaf(EVP_PKEY* pubkey, std::string_view cn, const char* eku,
                                        const char* sans) const {
  auto name = nameWithCN(cn);
  if (!name) return core::Fail(name.error());
  auto cert = newCert(pubkey, name->get(), kLeafDays);
  if (!cert) return core::Fail(cert.error());
  if (X509_set_issuer_name(cert->get(), X509_get_subject_name(cert_.get())) != 1) {
    return core::Fail(OpenSSLError("issuer name"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert_.get(), cert->get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, eku},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (sans != nullptr && *sans != '\0') exts.emplace_back(NID_subject_alt_name, sans);
  for (auto [nid, value] : exts) {
    if (auto st = addExt(cert->get(), &ctx, nid, value); !st) return core::Fail(st.error());
  }
  if (X509_sign(cert->get(), key_.get(), EVP_sha256()) <= 0) {
    return core::Fail(OpenSSLError("sign certificate"));
  }
  return enroll::encodeCertificatePEM(cert->get());
}

core::Result<CertAndKey> CA::IssueServer() const {
  auto key = newKey();
  if (!key) return core::Fail(core::Wrap(key.error(), "devcp: issue server"));
  auto cert = issueLeaf(key->get(), "localhost", "serverAuth", "DNS:localhost,IP:127.0.0.1");
  if (!cert) return core::Fail(core::Wrap(cert.error(), "devcp: issue server"));
  auto pem = enroll::marshalKey(key->get());
  if (!pem) return core::Fail(core::Wrap(pem.error(), "devcp: issue server"));
  return CertAndKey{std::move(*cert), std::move(*pem)};
}

core::Result<CertAndKey> CA::IssueClient(std::string_view common_name) const {
  auto key = newKey();
  if (!key) return core::Fail(core::Wrap(key.error(), "devcp: issue client"));
  auto cert = issueLeaf(key->get(), common_name, "clientAuth", nullptr);
  if (!cert) return core::Fail(core::Wrap(cert.error(), "devcp: issue client"));
  auto pem = enroll::marshalKey(key->get());
  if (!pem) return core::Fail(core::Wrap(pem.error(), "devcp: issue client"));
  return CertAndKey{std::move(*cert), std::move(*pem)};
}

core::Result<std::string> CA::SignCSR(std::string_view csr_pem, std::string_view node_id) const {
  BioPtr bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  X509ReqPtr req(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!req) return core::Fail(OpenSSLError("devcp: parse csr"));
  EVP_PKEY* pubkey = X509_REQ_get0_pubkey(req.get());
  if (pubkey == nullptr) return core::Fail(OpenSSLError("devcp: parse csr: public key"));
  if (X509_REQ_verify(req.get(), pubkey) != 1) {
    ERR_clear_error();
    return core::Fail(core::Error("devcp: csr signature is invalid"));
  }
  auto cert = issueLeaf(pubkey, node_id, "clientAuth", nullptr);
  if (!cert) return core::Fail(core::Wrap(cert.error(), "devcp: sign csr"));
  return std::move(*cert);
}

}  // namespace kelpo::devcp

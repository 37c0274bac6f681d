#include "internal/agent/enroll/enroll.h"

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "internal/agent/enroll/crypto.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/crypto/sha256.h"

namespace kelpo::enroll {

using internal::generateCSR;
using internal::GeneratedCSR;
using internal::hashToken;
using internal::PendingFile;
using internal::writeFile;

namespace {

constexpr const char* kKeyFile = "key.pem";
constexpr const char* kCertFile = "cert.pem";
constexpr const char* kCAFile = "ca.pem";
constexpr const char* kTokenFile = "token.sha256";

core::Error writeError(const std::string& path, const core::Error& cause) {
  return core::Wrap(cause, "enroll: write {}", core::BaseName(path));
}

core::Error keypairError(const core::Error& cause) {
  return core::Wrap(cause, "enroll: load keypair");
}

// commonName is the last common name of the subject (the most specific one), or empty.
std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return "";
  int last = -1;
  for (int idx = -1; (idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0;) {
    last = idx;
  }
  if (last < 0) return "";
  unsigned char* utf8 = nullptr;
  const int n =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// checkedIdentity holds what identityFrom proved: the chain parses, the key matches
// its first certificate and the CA text yields at least one certificate.
struct checkedIdentity {
  std::shared_ptr<X509> Leaf;
  std::string CAPEM;  // the CA certificates, re-encoded
};

// parsePrivateKey parses the DER of a key block. OpenSSL's general decoder tries every
// key type and form in turn (about 0.3 ms, on the way to the first connection); a block
// of the form enrollment writes, "EC PRIVATE KEY", is first decoded as that form alone.
// Any other block, or one that does not decode so, takes the general way, whose result
// and errors stand.
crypto::PKeyPtr parsePrivateKey(const PemBlock& block) {
  const auto* der = reinterpret_cast<const unsigned char*>(block.Bytes.data());
  if (block.Type == "EC PRIVATE KEY") {
    EVP_PKEY* key = nullptr;
    crypto::DecoderCtxPtr dec(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC",
                                                            EVP_PKEY_KEYPAIR, nullptr, nullptr));
    const unsigned char* p = der;
    size_t left = block.Bytes.size();
    ERR_set_mark();
    if (dec && OSSL_DECODER_from_data(dec.get(), &p, &left) == 1 && key != nullptr) {
      ERR_clear_last_mark();
      return crypto::PKeyPtr(key);
    }
    EVP_PKEY_free(key);
    ERR_pop_to_mark();
  }
  return crypto::PKeyPtr(d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(block.Bytes.size())));
}

// identityFrom checks an identity's three texts. Errors name the file they concern
// and carry no package prefix; the key is given parsed (a fresh one at enrollment) or
// as the text of key.pem.
core::Result<checkedIdentity> identityFrom(std::string_view cert_text, EVP_PKEY* key,
                                           std::string_view key_text, std::string_view ca_text,
                                           bool& keypair_failed) {
  keypair_failed = true;
  std::vector<std::shared_ptr<X509>> chain;
  for (const auto& block : decodePEM(cert_text)) {
    if (block.Type != "CERTIFICATE") continue;
    auto cert = parseCertificate(block.Bytes);
    if (!cert) {
      return core::Fail(core::Wrap(cert.error(), "certificate {} of cert.pem", chain.size() + 1));
    }
    chain.push_back(std::move(*cert));
  }
  if (chain.empty()) return core::Fail(core::Error("no certificate found in cert.pem"));

  crypto::PKeyPtr parsed;
  if (key == nullptr) {
    for (auto& block : decodePEM(key_text)) {
      if (block.Type != "PRIVATE KEY" && !block.Type.ends_with(" PRIVATE KEY")) continue;
      parsed = parsePrivateKey(block);
      OPENSSL_cleanse(block.Bytes.data(), block.Bytes.size());
      if (!parsed) return core::Fail(crypto::OpenSSLError("parse private key in key.pem"));
      break;
    }
    if (!parsed) return core::Fail(core::Error("no private key found in key.pem"));
    key = parsed.get();
  }
  if (EVP_PKEY_eq(X509_get0_pubkey(chain.front().get()), key) != 1) {
    ERR_clear_error();
    return core::Fail(core::Error("private key does not match public key"));
  }

  keypair_failed = false;
  std::string ca_pem;
  for (const auto& cert : certificatesFromPEM(ca_text)) {
    auto pem = encodeCertificatePEM(cert.get());
    if (!pem) return core::Fail(pem.error());
    ca_pem += *pem;
  }
  return checkedIdentity{chain.front(), std::move(ca_pem)};
}

// requireRegularKey refuses a key.pem that is not a regular file of its own: the
// secret must not live behind a link that points somewhere else, nor be a device or
// a pipe that a read could hang on.
core::Status requireRegularKey(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(core::OsError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) {
    return core::Fail(core::Error(
        fmt::format("{} is a symbolic link; the private key must be a regular file", path)));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::Fail(core::Error(fmt::format("{} is not a regular file", path)));
  }
  return {};
}

// checkResponse proves that the answer makes a loadable identity with the new key.
core::Status checkResponse(const EnrollResponse& resp, EVP_PKEY* key) {
  bool keypair_failed = false;
  auto checked = identityFrom(resp.CertPEM, key, {}, resp.CAPEM, keypair_failed);
  if (checked && !checked->CAPEM.empty()) return {};
  const core::Error cause =
      checked ? core::Error("no certificate found in ca.pem") : checked.error();
  return core::Fail(core::Wrap(cause, "enroll: unusable certificate material from server"));
}

}  // namespace

bool IsEnrolled(const std::string& dir) {
  for (const char* name : {kKeyFile, kCertFile, kCAFile}) {
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

bool TokenMatches(const std::string& dir, std::string_view token) {
  auto stored = core::ReadFile(dir + "/" + kTokenFile);
  if (!stored) return false;
  return core::TrimSpace(*stored) == hashToken(token);
}

std::string internal::hashToken(std::string_view token) { return crypto::SHA256Hex(token); }

core::Result<internal::GeneratedCSR> internal::generateCSR() {
  PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    const core::Error cause = crypto::OpenSSLError("P-256 key generation");
    return core::Fail(core::Wrap(cause, "enroll: generate key"));
  }
  auto csrFail = [](std::string_view what) {
    const core::Error cause = crypto::OpenSSLError(what);
    return core::Fail(core::Wrap(cause, "enroll: create csr"));
  };
  crypto::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1)
    return csrFail("new request");
  if (X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("kelpo-agent"), -1, -1,
                                 0) != 1) {
    return csrFail("subject");
  }
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return csrFail("public key");
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return csrFail("sign");
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return csrFail("encode");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return GeneratedCSR{std::move(key), std::string(data, static_cast<size_t>(len))};
}

core::Result<std::string> marshalKey(EVP_PKEY* key) {
  // "type-specific" is SEC 1 for EC keys, with the curve and the public key.
  crypto::EncoderCtxPtr enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 ||
      OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) {
    const core::Error cause = crypto::OpenSSLError("SEC 1 encoding");
    return core::Fail(core::Wrap(cause, "enroll: marshal key"));
  }
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return out;
}

core::Status internal::PendingFile::Commit() {
  const std::string target = staged_.Path();
  if (auto st = staged_.Commit(); !st) return core::Fail(writeError(target, st.error()));
  return {};
}

core::Result<internal::PendingFile> internal::writeFile(const std::string& path,
                                                        std::string_view bytes) {
  auto staged = core::StagedFile::Stage(path, bytes, 0600, {.KeepMode = true});
  if (!staged) return core::Fail(writeError(path, staged.error()));
  return PendingFile(std::move(*staged));
}

core::Status provision(const std::string& dir, const std::string& url, std::string_view token,
                       const HTTPClient* http_client) {
  if (token.empty())
    return core::Fail(core::Error("enroll: pairing token required for enrollment"));
  if (auto st = core::MkdirAll(dir, 0700); !st) {
    return core::Fail(core::Wrap(st.error(), "enroll: data dir"));
  }
  auto csr = generateCSR();
  if (!csr) return core::Fail(csr.error());
  auto resp = postEnroll(http_client, url, token, csr->CSRPEM);
  if (!resp) return core::Fail(resp.error());
  // An answer that could never be loaded must not replace a working identity, nor
  // leave a first enrollment that fails at every start.
  if (auto st = checkResponse(*resp, csr->Key.get()); !st) return st;
  auto key_pem = marshalKey(csr->Key.get());
  if (!key_pem) return core::Fail(key_pem.error());

  const std::string digest = hashToken(token);
  const std::array<std::pair<const char*, std::string_view>, 4> files = {{
      {kKeyFile, *key_pem},
      {kCertFile, resp->CertPEM},
      {kCAFile, resp->CAPEM},
      {kTokenFile, digest},
  }};
  std::vector<PendingFile> pending;
  pending.reserve(files.size());
  for (const auto& [name, content] : files) {
    auto staged = writeFile(dir + "/" + name, content);
    if (!staged) {
      OPENSSL_cleanse(key_pem->data(), key_pem->size());
      return core::Fail(staged.error());
    }
    pending.push_back(std::move(*staged));
  }
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  for (auto& file : pending) {
    if (auto st = file.Commit(); !st) return st;
  }
  if (auto st = core::SyncDir(dir); !st) {
    return core::Fail(core::Wrap(st.error(), "enroll: sync data dir"));
  }
  return {};
}

core::Status Enroll(const std::string& dir, const std::string& url, std::string_view token,
                    const HTTPClient* http_client) {
  if (IsEnrolled(dir)) return {};
  return provision(dir, url, token, http_client);
}

core::Result<Identity> Load(const std::string& dir) {
  const std::string cert_path = dir + "/" + kCertFile;
  const std::string key_path = dir + "/" + kKeyFile;
  const std::string ca_path = dir + "/" + kCAFile;

  auto cert_text = core::ReadFile(cert_path);
  if (!cert_text) return core::Fail(keypairError(cert_text.error()));
  if (auto st = requireRegularKey(key_path); !st) return core::Fail(keypairError(st.error()));
  auto key_text = core::ReadFile(key_path);
  if (!key_text) return core::Fail(keypairError(key_text.error()));
  auto ca_text = core::ReadFile(ca_path);

  bool keypair_failed = false;
  auto checked =
      identityFrom(*cert_text, nullptr, *key_text, ca_text ? *ca_text : "", keypair_failed);
  if (!checked && keypair_failed) return core::Fail(keypairError(checked.error()));
  if (!ca_text) {
    return core::Fail(core::Wrap(ca_text.error(), "enroll: read ca"));
  }
  if (!checked) {
    return core::Fail(core::Wrap(checked.error(), "enroll: read ca"));
  }
  if (checked->CAPEM.empty()) return core::Fail(core::Error("enroll: invalid CA PEM"));

  Identity id;
  id.CertificatePEM = std::move(*cert_text);
  id.PrivateKeyPEM = std::move(*key_text);
  id.CAPEM = std::move(checked->CAPEM);
  id.NodeID = commonName(checked->Leaf.get());
  return id;
}

}  // namespace kelpo::enroll

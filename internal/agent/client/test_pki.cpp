/*
 * Builds a small certificate hierarchy in memory and returns it as PEM text. Make creates the CA
 * first, because its certificate names the issuer of the other two and its key signs them. Each
 * certificate goes through issue, then addExt, then sign; the signature covers the extensions, so
 * adding one after signing would invalidate it. A step that fails in check ends the process, so
 * later steps can rely on earlier ones.
 */
#include "internal/agent/client/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/crypto/openssl.h"

namespace kelpo::client::testpki {
namespace {

using Key = crypto::PKeyPtr;
using Cert = crypto::X509Ptr;

// Does not return when ok is false, so callers use the checked object without another test. Unlike
// assert, it also works in builds that define NDEBUG.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test_pki: %s failed\n", what);
    std::abort();
  }
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so ext still frees its own object; the -1 appends. The value
// "hash" is computed from the public key of cert, which issue must therefore have set already.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  crypto::X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// issue signs a certificate for key with the subject CN cn; a null issuer makes it
// self-signed.
Cert issue(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  Cert c(X509_new());
  check(c != nullptr, "X509_new");
  // The encoded version counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(c.get(), 2) == 1, "set version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial) == 1, "serial");
  // Starting 300 seconds in the past tolerates small clock differences; the end lies 24 hours
  // ahead.
  check(X509_gmtime_adj(X509_getm_notBefore(c.get()), -300) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600) != nullptr, "not after");
  X509_NAME* name = X509_get_subject_name(c.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1,
        "subject");
  // A self-signed certificate copies its own subject as issuer, so the subject has to be filled in
  // before this point.
  X509* signer = issuer ? issuer : c.get();
  check(X509_set_issuer_name(c.get(), X509_get_subject_name(signer)) == 1, "issuer");
  check(X509_set_pubkey(c.get(), key) == 1, "public key");
  return c;
}

// X509_sign returns the signature's size, or 0 on failure, hence the test for > 0 rather than ==
// 1.
void sign(X509* c, EVP_PKEY* key) { check(X509_sign(c, key, EVP_sha256()) > 0, "sign"); }

std::string pem(X509* c) {
  crypto::BioPtr b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(b.get(), c) == 1, "write cert");
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating NUL and is freed with b, so
  // the text is copied out by length.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pem(EVP_PKEY* k) {
  crypto::BioPtr b(BIO_new(BIO_s_mem()));
  // The null cipher writes the private key unencrypted, so no passphrase is needed to load it.
  check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Pki Make(const std::string& clientCN) {
  Key ca_key = newKey();
  Cert ca = issue(ca_key.get(), "kelpo test CA", nullptr, 1);
  addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), ca_key.get());

  Key server_key = newKey();
  Cert server = issue(server_key.get(), "localhost", ca.get(), 2);
  addExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Host name verification uses these entries, so a connection by name and one by loopback address
  // both match.
  addExt(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  sign(server.get(), ca_key.get());

  Key client_key = newKey();
  Cert client = issue(client_key.get(), clientCN.c_str(), ca.get(), 3);
  addExt(client.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(client.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExt(client.get(), ca.get(), NID_ext_key_usage, "clientAuth");
  sign(client.get(), ca_key.get());

  // The order must follow the fields of Pki: all five are strings, so the compiler would accept a
  // swap.
  return {pem(ca.get()), pem(server.get()), pem(server_key.get()), pem(client.get()),
          pem(client_key.get())};
}

}  // namespace kelpo::client::testpki

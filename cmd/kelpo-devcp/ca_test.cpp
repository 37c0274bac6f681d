#include "cmd/kelpo-devcp/ca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/core/fs.h"
#include "internal/crypto/openssl.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::devcp {
namespace {

namespace fs = std::filesystem;

using crypto::PKeyPtr;
using crypto::X509Ptr;

X509Ptr ParseCert(const std::string& pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PKeyPtr ParseKey(const std::string& pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string CommonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// Verify checks cert against the CA for the purpose (X509_PURPOSE_SSL_SERVER/CLIENT).
bool Verify(const CA& ca, X509* cert, int purpose) {
  X509Ptr root = ParseCert(ca.CertPEM());
  crypto::X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root.get());
  crypto::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  return X509_verify_cert(ctx.get()) == 1;
}

// MakeCSR builds a signed request for a new P-256 key. With tamper, the public key is
// swapped after signing, so the signature no longer verifies.
std::string MakeCSR(PKeyPtr& key, bool tamper = false) {
  key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  crypto::X509ReqPtr req(X509_REQ_new());
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("requested-name"), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  X509_REQ_sign(req.get(), key.get(), EVP_sha256());
  if (tamper) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    X509_REQ_set_pubkey(req.get(), key.get());
  }
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string ReadAll(const std::string& path) {
  auto text = core::ReadFile(path);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

class CATest : public ::testing::Test {
 protected:
  std::shared_ptr<CA> MustOpen() {
    auto ca = CA::Open(dir_);
    EXPECT_TRUE(ca) << ca.error().Message();
    return ca ? *ca : nullptr;
  }

  kelpo::testing::TempDir root_;
  const std::string dir_ = root_.Join("state/ca");
};

TEST_F(CATest, CreatesThenReusesCA) {
  auto ca = MustOpen();
  ASSERT_TRUE(ca);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/ca-key.pem"), 0600u);
  EXPECT_EQ(ReadAll(dir_ + "/ca.pem"), ca->CertPEM());
  EXPECT_NE(ReadAll(dir_ + "/ca-key.pem").find("-----BEGIN EC PRIVATE KEY-----"),
            std::string::npos);

  X509Ptr root = ParseCert(ca->CertPEM());
  ASSERT_TRUE(root);
  EXPECT_EQ(X509_check_ca(root.get()), 1);

  auto again = MustOpen();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CertPEM(), ca->CertPEM());
  // A certificate issued by the reopened CA verifies against the first one's root.
  auto client = again->IssueClient("node-x");
  ASSERT_TRUE(client) << client.error().Message();
  X509Ptr cert = ParseCert(client->CertPEM);
  EXPECT_TRUE(Verify(*ca, cert.get(), X509_PURPOSE_SSL_CLIENT));
}

TEST_F(CATest, RefusesIncompleteOrMismatchedFiles) {
  ASSERT_TRUE(MustOpen());
  const std::string key = ReadAll(dir_ + "/ca-key.pem");

  fs::remove(dir_ + "/ca-key.pem");
  auto missing = CA::Open(dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "devcp: " + dir_ + "/ca.pem exists without " + dir_ +
                                           "/ca-key.pem; remove it to create a new CA");
  EXPECT_TRUE(fs::exists(dir_ + "/ca.pem"));

  // The key of a different CA.
  const std::string other = root_.Join("other");
  ASSERT_TRUE(CA::Open(other));
  fs::copy_file(other + "/ca-key.pem", dir_ + "/ca-key.pem");
  auto mismatched = CA::Open(dir_);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().Message(),
            "devcp: " + dir_ + "/ca-key.pem does not match the key of " + dir_ + "/ca.pem");
}

TEST(CAInMemoryTest, IssuesCertificatesThatChainToItsRoot) {
  auto ca = CA::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  X509Ptr root = ParseCert((*ca)->CertPEM());
  ASSERT_TRUE(root);
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  auto client = (*ca)->IssueClient("node-x");
  ASSERT_TRUE(client) << client.error().Message();
  X509Ptr cert = ParseCert(client->CertPEM);
  ASSERT_TRUE(cert);
  EXPECT_EQ(CommonName(cert.get()), "node-x");
  EXPECT_TRUE(Verify(**ca, cert.get(), X509_PURPOSE_SSL_CLIENT));
  // Every call makes a CA of its own.
  auto other = CA::New();
  ASSERT_TRUE(other);
  EXPECT_FALSE(Verify(**other, cert.get(), X509_PURPOSE_SSL_CLIENT));
}

TEST_F(CATest, ServerCertificateCoversLocalNames) {
  auto ca = MustOpen();
  ASSERT_TRUE(ca);
  auto server = ca->IssueServer();
  ASSERT_TRUE(server) << server.error().Message();
  X509Ptr cert = ParseCert(server->CertPEM);
  PKeyPtr key = ParseKey(server->KeyPEM);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
  EXPECT_NE(server->KeyPEM.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_TRUE(Verify(*ca, cert.get(), X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(Verify(*ca, cert.get(), X509_PURPOSE_SSL_CLIENT));
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 1);
}

TEST_F(CATest, SignCSRIssuesClientCertificateForNodeID) {
  auto ca = MustOpen();
  ASSERT_TRUE(ca);
  PKeyPtr key;
  const std::string csr = MakeCSR(key);

  auto pem = ca->SignCSR(csr, "node-0a1b2c3d");
  ASSERT_TRUE(pem) << pem.error().Message();
  X509Ptr cert = ParseCert(*pem);
  ASSERT_TRUE(cert);
  // The CA decides the subject; the requested name is dropped.
  EXPECT_EQ(CommonName(cert.get()), "node-0a1b2c3d");
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
  EXPECT_TRUE(Verify(*ca, cert.get(), X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(Verify(*ca, cert.get(), X509_PURPOSE_SSL_SERVER));

  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  EXPECT_EQ(days, 365);

  auto second = ca->SignCSR(csr, "node-0a1b2c3d");
  ASSERT_TRUE(second);
  X509Ptr cert2 = ParseCert(*second);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), X509_get0_serialNumber(cert2.get())), 0);
}

TEST_F(CATest, SignCSRRejectsBadInput) {
  auto ca = MustOpen();
  ASSERT_TRUE(ca);
  PKeyPtr key;
  const std::string tampered = MakeCSR(key, /*tamper=*/true);
  auto bad_sig = ca->SignCSR(tampered, "node-1");
  ASSERT_FALSE(bad_sig);
  EXPECT_EQ(bad_sig.error().Message(), "devcp: csr signature is invalid");

  auto garbage = ca->SignCSR("not a request", "node-1");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message().rfind("devcp: parse csr", 0), 0u)
      << garbage.error().Message();

  const std::string good = MakeCSR(key);
  auto no_name = ca->SignCSR(good, "");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().Message(),
            "devcp: sign csr: common name must be 1 to 64 characters, got 0");
}

}  // namespace
}  // namespace kelpo::devcp

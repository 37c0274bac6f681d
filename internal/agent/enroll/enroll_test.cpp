#include "internal/agent/enroll/enroll.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "cmd/kelpo-devcp/ca.h"
#include "cmd/kelpo-devcp/enroll_endpoint.h"
#include "internal/agent/enroll/crypto.h"
#include "internal/core/fs.h"
#include "internal/core/json_writer.h"
#include "internal/testing/temp_dir.h"
#include "pkg/secfile/secfile.h"

namespace kelpo::enroll {
namespace {

using internal::generateCSR;
using internal::hashToken;
using internal::writeFile;

namespace fs = std::filesystem;
using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct X509ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

std::unique_ptr<X509_REQ, X509ReqFree> ParseCSR(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509_REQ, X509ReqFree> req(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return req;
}

std::unique_ptr<EVP_PKEY, PKeyFree> ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

std::string EnrollBody(std::string_view node_id, std::string_view cert, std::string_view ca) {
  core::JsonWriter w;
  w.BeginObject().Field("node_id", node_id).Field("cert_pem", cert).Field("ca_pem", ca).EndObject();
  return w.Take();
}

constexpr const char* kToken = "tok-first";
constexpr const char* kNewToken = "tok-second";

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = devcp::CA::Open(tmp_.Join("ca"));
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
    endpoint_ =
        std::make_unique<devcp::EnrollEndpoint>(ca_, std::vector<std::string>{kToken, kNewToken});
    auto st = endpoint_->Start();
    ASSERT_TRUE(st) << st.error().Message();
    client_.ExtraCAFile = tmp_.Write("trust/devcp-ca.pem", ca_->CertPEM());
    dir_ = tmp_.Join("var/lib/agent");
  }

  std::string File(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Snapshot of the identity files' contents and modes.
  std::map<std::string, std::pair<std::string, mode_t>> Snapshot() const {
    std::map<std::string, std::pair<std::string, mode_t>> out;
    for (const char* name : {"key.pem", "cert.pem", "ca.pem", "token.sha256"}) {
      auto text = core::ReadFile(File(name));
      if (text) out[name] = {*text, ModeOf(File(name))};
    }
    return out;
  }

  void EnrollOnce() {
    auto st = Enroll(dir_, endpoint_->URL(), kToken, &client_);
    ASSERT_TRUE(st) << st.error().Message();
  }

  TempDir tmp_;
  std::shared_ptr<devcp::CA> ca_;
  std::unique_ptr<devcp::EnrollEndpoint> endpoint_;
  HTTPClient client_;
  std::string dir_;
};

TEST_F(EnrollTest, FirstEnrollmentWritesIdentity) {
  ASSERT_FALSE(IsEnrolled(dir_));
  EnrollOnce();

  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(tmp_.Join("var/lib")), 0700u);
  EXPECT_EQ(ListDir(dir_),
            (std::set<std::string>{"key.pem", "cert.pem", "ca.pem", "token.sha256"}));
  for (const char* name : {"key.pem", "cert.pem", "ca.pem", "token.sha256"}) {
    EXPECT_EQ(ModeOf(File(name)), 0600u) << name;
  }
  const std::string key = tmp_.Read("var/lib/agent/key.pem");
  EXPECT_TRUE(key.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key;
  EXPECT_EQ(tmp_.Read("var/lib/agent/ca.pem"), ca_->CertPEM());
  EXPECT_EQ(tmp_.Read("var/lib/agent/token.sha256"), hashToken(kToken));
  EXPECT_TRUE(IsEnrolled(dir_));
  EXPECT_TRUE(TokenMatches(dir_, kToken));

  auto id = Load(dir_);
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_EQ(endpoint_->IssuedNodeIDs().size(), 1u);
  EXPECT_EQ(id->NodeID, endpoint_->IssuedNodeIDs()[0]);
  EXPECT_EQ(id->CertificatePEM, tmp_.Read("var/lib/agent/cert.pem"));
  EXPECT_EQ(id->PrivateKeyPEM, key);
  EXPECT_EQ(id->CAPEM, ca_->CertPEM());

  // Enrolled: a second Enroll sends nothing.
  ASSERT_TRUE(Enroll(dir_, endpoint_->URL(), kToken, &client_));
  EXPECT_EQ(endpoint_->RequestBodies().size(), 1u);
}

TEST_F(EnrollTest, RequestCarriesTokenAndMinimalCSR) {
  EnrollOnce();
  const auto bodies = endpoint_->RequestBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies[0].starts_with(
      R"({"pairing_token":"tok-first","csr_pem":"-----BEGIN CERTIFICATE REQUEST-----\n)"))
      << bodies[0];

  const auto body = nlohmann::json::parse(bodies[0]);
  auto req = ParseCSR(body.at("csr_pem").get<std::string>());
  ASSERT_TRUE(req);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                        static_cast<size_t>(ASN1_STRING_length(cn))),
            "kelpo-agent");
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);

  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  // The request is signed by the key that was stored.
  auto key = ParseKey(tmp_.Read("var/lib/agent/key.pem"));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(pub, key.get()), 1);
}

TEST_F(EnrollTest, EmptyTokenSendsNothing) {
  auto st = Enroll(dir_, endpoint_->URL(), "", &client_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "enroll: pairing token required for enrollment");
  EXPECT_TRUE(endpoint_->RequestBodies().empty());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(EnrollTest, DataDirFailure) {
  tmp_.Write("var/lib/agent", "a file in the way");
  const std::string dir = dir_ + "/sub";
  auto st = Enroll(dir, endpoint_->URL(), kToken, &client_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "enroll: data dir: mkdir " + dir + ": not a directory");
}

struct AnswerCase {
  const char* name;
  int status;
  std::string body;  // "@valid": real certificates, the body appended to want;
                     // "@foreign": real certificates for a key the agent does not hold
  std::string want;  // exact error text, or a prefix ending in "..."
  std::optional<std::string> issue_with_ca = std::nullopt;  // sign the CSR, send this CA
};

class EnrollAnswerTest : public EnrollTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(EnrollAnswerTest, FailsAndWritesNothing) {
  const AnswerCase& c = GetParam();
  std::string body = c.body;
  std::string want = c.want;
  if (body == "@valid") {
    auto issued = ca_->IssueClient("node-x");
    ASSERT_TRUE(issued);
    body = EnrollBody("node-x", issued->CertPEM, ca_->CertPEM());
    want += body;
  } else if (body == "@foreign") {
    auto issued = ca_->IssueClient("node-x");
    ASSERT_TRUE(issued);
    body = EnrollBody("node-x", issued->CertPEM, ca_->CertPEM());
  }
  if (c.issue_with_ca) {
    endpoint_->IssueNextWithCA(*c.issue_with_ca);
  } else {
    endpoint_->ForceNext({c.status, body});
  }

  auto st = Enroll(dir_, endpoint_->URL(), kToken, &client_);
  ASSERT_FALSE(st);
  if (want.ends_with("...")) {
    EXPECT_TRUE(st.error().Message().starts_with(want.substr(0, want.size() - 3)))
        << st.error().Message();
  } else {
    EXPECT_EQ(st.error().Message(), want);
  }
  EXPECT_TRUE(ListDir(dir_).empty());
  EXPECT_FALSE(IsEnrolled(dir_));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EnrollAnswerTest,
    ::testing::Values(
        AnswerCase{"Created", 201, "@valid", "enroll: server returned 201: "},
        AnswerCase{"ServerError", 500, "database down",
                   "enroll: server returned 500: database down"},
        AnswerCase{"RedirectNotFollowed", 307, "", "enroll: server returned 307: "},
        AnswerCase{"EmptyCA", 200, R"({"node_id":"n","cert_pem":"C","ca_pem":""})",
                   "enroll: server response missing certificate material"},
        AnswerCase{"MissingCert", 200, R"({"ca_pem":"C"})",
                   "enroll: server response missing certificate material"},
        AnswerCase{"Null", 200, "null", "enroll: server response missing certificate material"},
        AnswerCase{"NotJSON", 200, "<html>oops</html>", "enroll: decode response: ..."},
        AnswerCase{"Array", 200, "[]",
                   "enroll: decode response: expected a JSON object, got array"},
        AnswerCase{"WrongType", 200, R"({"cert_pem":7,"ca_pem":"C"})",
                   "enroll: decode response: field cert_pem must be a string, got number"},
        // A 200 answer that could never be loaded writes nothing.
        AnswerCase{"CertificateForAnotherKey", 200, "@foreign",
                   "enroll: unusable certificate material from server: private key does not "
                   "match public key"},
        AnswerCase{"CertificateNotACertificate", 200, R"({"cert_pem":"C","ca_pem":"C"})",
                   "enroll: unusable certificate material from server: no certificate found "
                   "in cert.pem"},
        AnswerCase{"CertificateDamaged", 200,
                   R"({"cert_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END )"
                   R"(CERTIFICATE-----\n","ca_pem":"C"})",
                   "enroll: unusable certificate material from server: certificate 1 of "
                   "cert.pem: ..."},
        AnswerCase{"CAWithoutCertificate", 200, "",
                   "enroll: unusable certificate material "
                   "from server: no certificate found in ca.pem",
                   "just text\n"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(EnrollTest, RejectedTokenReportsServerText) {
  auto st = Enroll(dir_, endpoint_->URL(), "tok-unknown", &client_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "enroll: server returned 401: invalid pairing token\n");
  EXPECT_TRUE(ListDir(dir_).empty());
}

TEST_F(EnrollTest, LongBodyIsCutAtOneMebibyte) {
  endpoint_->ForceNext({500, std::string(kMaxResponseBody + 4096, 'x'), "text/plain"});
  auto resp = postEnroll(&client_, endpoint_->URL(), kToken, "csr");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "enroll: server returned 500: " + std::string(kMaxResponseBody, 'x'));
}

TEST_F(EnrollTest, TransportFailures) {
  const HTTPClient system_store_only;
  const std::string closed = fmt::format("https://127.0.0.1:{}/api/v1/agent/enroll", ClosedPort());
  const std::string plain_http =
      fmt::format("http://127.0.0.1:{}/api/v1/agent/enroll", endpoint_->Port());
  struct Case {
    const char* name;
    const HTTPClient* client;
    std::string url;
  } cases[] = {
      {"unreachable", &client_, closed},
      {"untrusted certificate", &system_store_only, endpoint_->URL()},
      {"default client", nullptr, endpoint_->URL()},
      {"plain http", &client_, plain_http},
  };
  for (const auto& c : cases) {
    auto resp = postEnroll(c.client, c.url, kToken, "csr");
    ASSERT_FALSE(resp) << c.name;
    EXPECT_TRUE(resp.error().Message().starts_with("enroll: request: ")) << resp.error().Message();
  }
  // Nothing reached the handler: the TLS handshakes failed before any request.
  EXPECT_TRUE(endpoint_->RequestBodies().empty());
}

TEST_F(EnrollTest, ExtraCAFileProblemsFailTheRequest) {
  HTTPClient missing{.ExtraCAFile = tmp_.Join("absent.pem")};
  auto r1 = postEnroll(&missing, endpoint_->URL(), kToken, "csr");
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Message(), "enroll: read enroll CA file: open " + tmp_.Join("absent.pem") +
                                      ": no such file or directory");

  HTTPClient empty{.ExtraCAFile = tmp_.Write("empty.pem", "no certificates here\n")};
  auto r2 = postEnroll(&empty, endpoint_->URL(), kToken, "csr");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "enroll: no certificates in enroll CA file " + empty.ExtraCAFile);
  EXPECT_TRUE(endpoint_->RequestBodies().empty());
}

TEST_F(EnrollTest, TokenMatches) {
  const std::string digest = hashToken(kToken);
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool want;
  } cases[] = {
      {"exact", digest, true},
      {"trailing newline", digest + "\n", true},
      {"surrounding white space", " \t" + digest + "\r\n", true},
      {"upper case", upper, false},
      {"other token", hashToken(kNewToken), false},
      {"missing file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_.Join("tm"));
    tmp_.MakeDirs("tm");
    if (c.content) tmp_.Write("tm/token.sha256", *c.content);
    EXPECT_EQ(TokenMatches(tmp_.Join("tm"), kToken), c.want) << c.name;
  }
}

TEST_F(EnrollTest, IsEnrolledNeedsThreeFiles) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    bool want;
  } cases[] = {
      {"three files, no digest",
       [](const TempDir& t) {
         for (const char* f : {"key.pem", "cert.pem", "ca.pem"})
           t.Write(std::string("d/") + f, "x");
       },
       true},
      {"ca.pem missing",
       [](const TempDir& t) {
         for (const char* f : {"key.pem", "cert.pem"}) t.Write(std::string("d/") + f, "x");
       },
       false},
      {"cert.pem is a directory",
       [](const TempDir& t) {
         for (const char* f : {"key.pem", "ca.pem"}) t.Write(std::string("d/") + f, "x");
         t.MakeDirs("d/cert.pem");
       },
       false},
      {"links are followed",
       [](const TempDir& t) {
         for (const char* f : {"key.pem", "ca.pem"}) t.Write(std::string("d/") + f, "x");
         fs::create_symlink(t.Write("elsewhere/cert.pem", "x"), t.Join("d/cert.pem"));
       },
       true},
      {"dangling link",
       [](const TempDir& t) {
         for (const char* f : {"key.pem", "ca.pem"}) t.Write(std::string("d/") + f, "x");
         fs::create_symlink(t.Join("nowhere"), t.Join("d/cert.pem"));
       },
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp_.Join("d"));
    tmp_.MakeDirs("d");
    c.setup(tmp_);
    EXPECT_EQ(IsEnrolled(tmp_.Join("d")), c.want) << c.name;
  }
}

TEST_F(EnrollTest, LoadTakesNodeIDFromCertificate) {
  auto issued = ca_->IssueClient("node-from-cert");
  ASSERT_TRUE(issued);
  // The chain in cert.pem goes on after the client certificate.
  const std::string chain = issued->CertPEM + ca_->CertPEM();
  tmp_.Write("id/cert.pem", chain, 0600);
  tmp_.Write("id/key.pem", issued->KeyPEM, 0600);
  tmp_.Write("id/ca.pem", "comment line\n" + ca_->CertPEM() +
                              "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto id = Load(tmp_.Join("id"));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->NodeID, "node-from-cert");
  EXPECT_EQ(id->CertificatePEM, chain);
  EXPECT_EQ(id->PrivateKeyPEM, issued->KeyPEM);
  // Only the certificate that parses, re-encoded.
  EXPECT_EQ(id->CAPEM, ca_->CertPEM());
}

TEST_F(EnrollTest, LoadFailures) {
  auto issued = ca_->IssueClient("node-a");
  auto other = ca_->IssueClient("node-b");
  ASSERT_TRUE(issued && other);
  const std::string d = tmp_.Join("id");
  struct Case {
    const char* name;
    std::optional<std::string> cert, key, ca;  // nullopt: file absent
    std::string want;
  } cases[] = {
      {"no cert.pem", std::nullopt, issued->KeyPEM, ca_->CertPEM(),
       "enroll: load keypair: open " + d + "/cert.pem: no such file or directory"},
      {"no certificate", issued->KeyPEM, issued->KeyPEM, ca_->CertPEM(),
       "enroll: load keypair: no certificate found in cert.pem"},
      {"no key", issued->CertPEM, "garbage\n", ca_->CertPEM(),
       "enroll: load keypair: no private key found in key.pem"},
      {"mismatched key", issued->CertPEM, other->KeyPEM, ca_->CertPEM(),
       "enroll: load keypair: private key does not match public key"},
      {"no ca.pem", issued->CertPEM, issued->KeyPEM, std::nullopt,
       "enroll: read ca: open " + d + "/ca.pem: no such file or directory"},
      {"ca.pem without certificate", issued->CertPEM, issued->KeyPEM, "just text\n",
       "enroll: invalid CA PEM"},
  };
  for (const auto& c : cases) {
    fs::remove_all(d);
    tmp_.MakeDirs("id");
    if (c.cert) tmp_.Write("id/cert.pem", *c.cert);
    if (c.key) tmp_.Write("id/key.pem", *c.key);
    if (c.ca) tmp_.Write("id/ca.pem", *c.ca);
    auto id = Load(d);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().Message(), c.want) << c.name;
  }
}

// key.pem in the form enrollment writes, in PKCS #8, and under a label that does not
// match its content all load; a damaged block fails as OpenSSL's parse.
TEST_F(EnrollTest, LoadKeyForms) {
  auto issued = ca_->IssueClient("node-a");
  ASSERT_TRUE(issued);
  auto key = ParseKey(issued->KeyPEM);
  ASSERT_TRUE(key);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  const std::string pkcs8(data, static_cast<size_t>(len));
  BIO_free(bio);
  ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pkcs8;
  std::string mislabelled = pkcs8;
  for (const char* line : {"BEGIN ", "END "}) {
    const std::string from = std::string(line) + "PRIVATE KEY";
    mislabelled.replace(mislabelled.find(from), from.size(), std::string(line) + "EC PRIVATE KEY");
  }
  const std::string damaged =
      "-----BEGIN EC PRIVATE KEY-----\nMAMCAQE=\n-----END EC PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string key;
    std::string error_prefix;  // empty: loads
  } cases[] = {
      {"EC PRIVATE KEY", issued->KeyPEM, ""},
      {"PKCS #8", pkcs8, ""},
      {"PKCS #8 labelled EC", mislabelled, ""},
      {"damaged", damaged, "enroll: load keypair: parse private key in key.pem: "},
  };
  for (const auto& c : cases) {
    tmp_.Write("id/cert.pem", issued->CertPEM, 0600);
    tmp_.Write("id/key.pem", c.key, 0600);
    tmp_.Write("id/ca.pem", ca_->CertPEM(), 0600);
    auto id = Load(tmp_.Join("id"));
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
      EXPECT_EQ(id->NodeID, "node-a") << c.name;
      EXPECT_EQ(id->PrivateKeyPEM, c.key) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_TRUE(id.error().Message().starts_with(c.error_prefix))
          << c.name << ": " << id.error().Message();
    }
  }
}

TEST_F(EnrollTest, ReenrollmentReplacesIdentityAndKeepsModes) {
  EnrollOnce();
  auto before = Load(dir_);
  ASSERT_TRUE(before);
  ASSERT_EQ(::chmod(File("cert.pem").c_str(), 0640), 0);

  ASSERT_TRUE(provision(dir_, endpoint_->URL(), kNewToken, &client_));
  auto after = Load(dir_);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_NE(after->NodeID, before->NodeID);
  EXPECT_NE(after->PrivateKeyPEM, before->PrivateKeyPEM);
  EXPECT_TRUE(TokenMatches(dir_, kNewToken));
  EXPECT_EQ(ModeOf(File("cert.pem")), 0640u);
  EXPECT_EQ(ModeOf(File("key.pem")), 0600u);
  EXPECT_EQ(ListDir(dir_).size(), 4u);
}

TEST_F(EnrollTest, FailedReenrollmentKeepsOldIdentity) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"server error",
       [&] {
         endpoint_->ForceNext({500, "try later", "text/plain"});
       },
       "enroll: server returned 500: try later"},
      {"write fails",
       [&] {
         fs::remove(File("token.sha256"));
         fs::create_directory(File("token.sha256"));
       },
       "enroll: write token.sha256: open " + File("token.sha256") + ": is a directory"},
      // A 200 answer that cannot be loaded must not replace a working identity.
      {"certificate for another key",
       [&] {
         auto issued = ca_->IssueClient("node-y");
         ASSERT_TRUE(issued);
         endpoint_->ForceNext({200, EnrollBody("node-y", issued->CertPEM, ca_->CertPEM())});
       },
       "enroll: unusable certificate material from server: private key does not match "
       "public key"},
      {"certificate text is no certificate",
       [&] {
         endpoint_->ForceNext({200, EnrollBody("node-y", "C", ca_->CertPEM())});
       },
       "enroll: unusable certificate material from server: no certificate found in cert.pem"},
      {"CA text holds no certificate", [&] { endpoint_->IssueNextWithCA("no CA here\n"); },
       "enroll: unusable certificate material from server: no certificate found in ca.pem"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    EnrollOnce();
    c.setup();
    const auto files = Snapshot();
    auto old = Load(dir_);
    ASSERT_TRUE(old) << c.name;
    const auto entries = ListDir(dir_);

    auto st = provision(dir_, endpoint_->URL(), kNewToken, &client_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;

    EXPECT_EQ(Snapshot(), files) << c.name;
    EXPECT_EQ(ListDir(dir_), entries) << c.name << ": temporaries left behind";
    auto id = Load(dir_);
    ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
    EXPECT_EQ(id->NodeID, old->NodeID) << c.name;
    EXPECT_FALSE(TokenMatches(dir_, kNewToken)) << c.name;
  }
}

TEST_F(EnrollTest, HardenWithoutCAFile) {
  EnrollOnce();
  fs::remove(File("ca.pem"));
  ASSERT_EQ(::chmod(File("key.pem").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(secfile::Harden(dir_, {"key.pem", "cert.pem", "ca.pem"}));
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(File("key.pem")), 0600u);
}

}  // namespace
}  // namespace kelpo::enroll

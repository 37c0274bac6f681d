/*
 * Drives a real endpoint over TLS and checks its answers, its records and its start and stop
 * rules. The fixture opens a CA in a temporary directory and starts an endpoint on a free port;
 * Post then connects as a client that trusts that CA alone, so each request also exercises the
 * server certificate. Requests are built from NewCSR and RequestBody, and the results are compared
 * with what RequestBodies and IssuedNodeIDs report.
 */
#include "cmd/kelpo-devcp/enroll_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/core/json_writer.h"
#include "internal/crypto/openssl.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::devcp {
namespace {

// Returns null when the text holds no readable certificate, so callers can assert on it.
crypto::X509Ptr ParseCert(const std::string& pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return crypto::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A request signed by a new P-256 key, as an agent makes it.
std::string NewCSR() {
  crypto::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  crypto::X509ReqPtr req(X509_REQ_new());
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kelpo-agent"), -1, -1, 0);
  // The signature covers the subject and the public key, so both are set before signing.
  X509_REQ_set_pubkey(req.get(), key.get());
  X509_REQ_sign(req.get(), key.get(), EVP_sha256());
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  // data points into the BIO's own buffer; the returned string copies it before bio is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string RequestBody(std::string_view token, std::string_view csr) {
  core::JsonWriter w;
  w.BeginObject().Field("pairing_token", token).Field("csr_pem", csr).EndObject();
  return w.Take();
}

class EnrollEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = CA::Open(tmp_.Join("ca"));
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
    // An empty accepted token must never let an empty token in.
    endpoint_ = std::make_unique<EnrollEndpoint>(ca_, std::vector<std::string>{"", "good"});
    auto st = endpoint_->Start();
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Post sends body over TLS, trusting only the CA and checking the host name.
  httplib::Result Post(const std::string& body) {
    httplib::SSLClient client("127.0.0.1", endpoint_->Port());
    crypto::X509StorePtr store(X509_STORE_new());
    // The store takes its own reference, so the temporary certificate may go at the end of this
    // line.
    X509_STORE_add_cert(store.get(), ParseCert(ca_->CertPEM()).get());
    client.set_ca_cert_store(store.release());  // the client frees it
    client.enable_server_certificate_verification(true);
    return client.Post(std::string(EnrollEndpoint::kPath), body, "application/json");
  }

  // Members are destroyed in reverse order: the endpoint stops first, then the CA goes, then its
  // directory.
  kelpo::testing::TempDir tmp_;
  std::shared_ptr<CA> ca_;
  std::unique_ptr<EnrollEndpoint> endpoint_;
};

TEST_F(EnrollEndpointTest, IssuesCertificateForAcceptedToken) {
  EXPECT_EQ(endpoint_->URL(),
            "https://127.0.0.1:" + std::to_string(endpoint_->Port()) + "/api/v1/agent/enroll");
  auto res = Post(RequestBody("good", NewCSR()));
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200) << res->body;

  const auto doc = nlohmann::json::parse(res->body);
  const std::string node_id = doc.at("node_id").get<std::string>();
  EXPECT_TRUE(std::regex_match(node_id, std::regex("node-[0-9a-f]{8}"))) << node_id;
  EXPECT_EQ(doc.at("ca_pem").get<std::string>(), ca_->CertPEM());
  // Pins the order of the fields in the raw text, which the parsed document would not show.
  EXPECT_TRUE(res->body.starts_with(R"({"node_id":)")) << res->body;

  crypto::X509Ptr cert = ParseCert(doc.at("cert_pem").get<std::string>());
  ASSERT_NE(cert, nullptr);
  // "node-" and eight digits take 13 characters, so the name fits with its terminating zero.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(node_id, cn);
  // The last argument 0 asks about use as an end certificate rather than as a CA; 1 means the
  // purpose is allowed.
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
  EXPECT_EQ(endpoint_->IssuedNodeIDs(), std::vector<std::string>{node_id});
}

// The first four cases fail on the shape of the body, the next three on the token, and the last
// passes the token check and fails on its CSR. "goo" shows that a prefix of an accepted token is
// not enough.
TEST_F(EnrollEndpointTest, RejectsBadRequests) {
  const std::string csr = NewCSR();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;  // the body must start with this
  } cases[] = {
      {"not JSON", "pairing_token=good", 400, "invalid request"},
      {"not an object", R"(["good"])", 400, "invalid request"},
      {"csr missing", R"({"pairing_token":"good"})", 400, "invalid request"},
      {"token not a string", R"({"pairing_token":1,"csr_pem":"x"})", 400, "invalid request"},
      {"unknown token", RequestBody("bad", csr), 401, "invalid pairing token\n"},
      {"empty token", RequestBody("", csr), 401, "invalid pairing token\n"},
      {"token prefix", RequestBody("goo", csr), 401, "invalid pairing token\n"},
      {"malformed csr", RequestBody("good", "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n"), 400,
       "invalid csr: "},
  };
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    auto res = Post(c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    EXPECT_TRUE(res->body.starts_with(c.text)) << c.name << ": " << res->body;
    sent.push_back(c.body);
  }
  // Refused requests are still recorded, in the order sent, but issue no node ID.
  EXPECT_EQ(endpoint_->RequestBodies(), sent);
  EXPECT_TRUE(endpoint_->IssuedNodeIDs().empty());
}

TEST_F(EnrollEndpointTest, ForcedResponsesComeFirstInOrder) {
  endpoint_->ForceNext({500, "first", "text/plain"});
  endpoint_->ForceNext({201, R"({"x":1})"});
  // A valid request, so the forced statuses cannot come from ordinary refusals and the third
  // answer shows that the queue has run empty.
  const std::string body = RequestBody("good", NewCSR());

  auto r1 = Post(body);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 500);
  EXPECT_EQ(r1->body, "first");
  auto r2 = Post(body);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 201);
  EXPECT_EQ(r2->body, R"({"x":1})");
  auto r3 = Post(body);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 200);
  // The two requests that got forced answers count as well.
  EXPECT_EQ(endpoint_->RequestBodies().size(), 3u);
}

TEST_F(EnrollEndpointTest, StartStopAndPorts) {
  // The fixture has already started this endpoint, so a second Start must fail without disturbing
  // it.
  auto again = endpoint_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "devcp: enroll endpoint already started");

  // A second endpoint cannot take a port already in use.
  EnrollEndpoint clash(ca_, {"good"}, endpoint_->Port());
  auto st = clash.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "devcp: enroll endpoint: cannot listen on 127.0.0.1:" +
                                      std::to_string(endpoint_->Port()));

  // Once stopped, the port is free for an endpoint that asks for it by number.
  const int port = endpoint_->Port();
  endpoint_->Stop();
  // Repeated on purpose: stopping a stopped endpoint must do nothing.
  endpoint_->Stop();
  // Asks for the number just released, which takes the bind_to_port path instead of the free-port
  // one used by the fixture.
  EnrollEndpoint fixed(ca_, {"good"}, port);
  auto fst = fixed.Start();
  ASSERT_TRUE(fst) << fst.error().Message();
  EXPECT_EQ(fixed.Port(), port);
  fixed.Stop();
}

}  // namespace
}  // namespace kelpo::devcp

// Enrollment as the agent binary does it against the development enrollment endpoint:
// the first enrollment and its files, the token decision on later starts, and the
// failures of a first enrollment and of a re-enrollment.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/crypto/openssl.h"
#include "internal/crypto/sha256.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

constexpr char kOtherToken[] = "pairing-token-2";

// What the test reads from the certificate signing request of an enrollment.
struct CsrFacts {
  std::string subject;  // RFC 2253 form
  int subject_entries = -1;
  int attributes = -1;
  bool has_extensions = true;
  bool signature_ok = false;
  std::string group;
  bool key_matches = false;
};

CsrFacts ReadCsr(const std::string& csr_pem, const std::string& key_pem) {
  CsrFacts f;
  crypto::BioPtr in(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  crypto::X509ReqPtr req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!req) {
    ADD_FAILURE() << "csr_pem is not a PEM certificate request: " << csr_pem;
    return f;
  }
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  f.subject_entries = X509_NAME_entry_count(name);
  crypto::BioPtr out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  long len = BIO_get_mem_data(out.get(), &text);
  f.subject.assign(text, static_cast<size_t>(len));
  f.attributes = X509_REQ_get_attr_count(req.get());
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  f.has_extensions = exts != nullptr && sk_X509_EXTENSION_num(exts) > 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  f.signature_ok = pub != nullptr && X509_REQ_verify(req.get(), pub) == 1;
  char group[64] = {};
  size_t group_len = 0;
  if (pub != nullptr && EVP_PKEY_get_group_name(pub, group, sizeof group, &group_len) == 1) {
    f.group = group;
  }
  crypto::BioPtr kin(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  crypto::PKeyPtr key(PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr));
  f.key_matches = key && pub != nullptr && EVP_PKEY_eq(pub, key.get()) == 1;
  return f;
}

std::vector<std::string> Keys(const nlohmann::ordered_json& doc) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

nlohmann::ordered_json ParseBody(const std::string& body) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(body, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << "request body is not JSON: " << body;
  return doc;
}

using EnrollmentTest = ControlPlaneTest;

// A forced answer with this status stands for the endpoint's own answer with the
// forced body as its CA text.
constexpr int kIssueWithCA = 0;

void Prime(devcp::EnrollEndpoint& endpoint, const devcp::ForcedResponse& answer) {
  if (answer.Status == kIssueWithCA) {
    endpoint.IssueNextWithCA(answer.Body);
  } else {
    endpoint.ForceNext(answer);
  }
}

TEST_F(EnrollmentTest, FirstStartEnrollsAndStoresThePrivateIdentity) {
  auto agent = StartAgent({"--pairing-token", kToken});
  ASSERT_TRUE(WaitForRegisters(1)) << "the agent never registered";
  auto started = agent->WaitForLog("INFO", "kelpo-agent started", kWait);
  ASSERT_TRUE(started);

  // The directory and its missing parent are created private, every file 0600.
  EXPECT_EQ(FileMode(tmp_.Join("agent")), 0700);
  EXPECT_EQ(FileMode(DataDir()), 0700);
  for (const char* name : {"key.pem", "cert.pem", "ca.pem", "token.sha256"}) {
    EXPECT_EQ(FileMode(DataFile(name)), 0600) << name;
  }
  EXPECT_EQ(ReadFile(DataFile("token.sha256")), crypto::SHA256Hex(kToken));
  EXPECT_EQ(ReadFile(DataFile("ca.pem")), ca_->CertPEM());
  const std::string key_pem = ReadFile(DataFile("key.pem"));
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key_pem;

  // The node ID is the one the endpoint put into the certificate.
  std::vector<std::string> issued = enroll_->IssuedNodeIDs();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(started->Get("node_id"), issued[0]);
  EXPECT_EQ(OfKind(server_->Events(), Event::Kind::kRegister).front().node_id, issued[0]);

  std::vector<std::string> bodies = enroll_->RequestBodies();
  ASSERT_EQ(bodies.size(), 1u);
  nlohmann::ordered_json body = ParseBody(bodies[0]);
  ASSERT_TRUE(body.is_object()) << bodies[0];
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"pairing_token", "csr_pem"}));
  EXPECT_EQ(body.value("pairing_token", ""), kToken);
  CsrFacts csr = ReadCsr(body.value("csr_pem", ""), key_pem);
  EXPECT_EQ(csr.subject, "CN=kelpo-agent");
  EXPECT_EQ(csr.subject_entries, 1);
  EXPECT_EQ(csr.attributes, 0);
  EXPECT_FALSE(csr.has_extensions);
  EXPECT_TRUE(csr.signature_ok);
  EXPECT_EQ(csr.group, "prime256v1");
  EXPECT_TRUE(csr.key_matches) << "the CSR is not for the key kept in key.pem";

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

// How the token is given at a later start of an enrolled node, and what follows.
struct TokenCase {
  std::string name;
  std::vector<std::string> args;  // "{file}" stands for the token file's path
  std::string token_file;         // content of the token file, when args name it
  std::vector<std::string> env;
  bool remove_digest = false;  // token.sha256 deleted before the start
  bool reenrolls = false;
  std::string sent_token;  // the pairing_token of the re-enrollment
};

// Test names show the case's name rather than its bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenDecisionTest : public ControlPlaneTest, public ::testing::WithParamInterface<TokenCase> {
 protected:
  std::vector<std::string> Tokens() const override {
    return {kToken, kOtherToken, std::string(kToken) + "\n"};
  }
};

TEST_P(TokenDecisionTest, EnrolledNodeReEnrollsOnlyOnADifferentToken) {
  const TokenCase& c = GetParam();
  const std::string first_node = EnrollOnce();
  ASSERT_FALSE(first_node.empty());
  const std::string first_cert = ReadFile(DataFile("cert.pem"));
  const std::string first_key = ReadFile(DataFile("key.pem"));

  std::string token_file = tmp_.Write("token", c.token_file);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "{file}" ? token_file : a);
  if (c.remove_digest) {
    ASSERT_EQ(::unlink(DataFile("token.sha256").c_str()), 0);
  }

  auto agent = StartAgent(args, c.env);
  ASSERT_TRUE(WaitForRegisters(2)) << "the agent never registered again";
  auto started = agent->WaitForLog("INFO", "kelpo-agent started", kWait);
  ASSERT_TRUE(started);
  const std::string node = OfKind(server_->Events(), Event::Kind::kRegister).back().node_id;
  std::vector<std::string> bodies = enroll_->RequestBodies();
  const bool announced = agent
                             ->WaitForLog("INFO", "new pairing token detected; re-enrolling",
                                          std::chrono::milliseconds(0))
                             .has_value();

  if (c.reenrolls) {
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(ParseBody(bodies[1]).value("pairing_token", ""), c.sent_token);
    EXPECT_TRUE(announced);
    ASSERT_EQ(enroll_->IssuedNodeIDs().size(), 2u);
    EXPECT_EQ(node, enroll_->IssuedNodeIDs()[1]);
    EXPECT_NE(node, first_node);
    EXPECT_NE(ReadFile(DataFile("cert.pem")), first_cert);
    EXPECT_NE(ReadFile(DataFile("key.pem")), first_key);
    EXPECT_EQ(ReadFile(DataFile("token.sha256")), crypto::SHA256Hex(c.sent_token));
  } else {
    EXPECT_EQ(bodies.size(), 1u) << "an enrollment request was sent";
    EXPECT_FALSE(announced);
    EXPECT_EQ(node, first_node);
    EXPECT_EQ(ReadFile(DataFile("cert.pem")), first_cert);
    EXPECT_EQ(ReadFile(DataFile("key.pem")), first_key);
    EXPECT_EQ(ReadFile(DataFile("token.sha256")), crypto::SHA256Hex(kToken));
  }
  EXPECT_EQ(started->Get("node_id"), node);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

// Fields: name, args, token file, environment, digest removed, re-enrolls, token sent.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenDecisionTest,
    ::testing::Values(
        TokenCase{"SameTokenFlag", {"--pairing-token", kToken}, "", {}, false, false, ""},
        TokenCase{"NoToken", {}, "", {}, false, false, ""},
        TokenCase{"TokenFileWithTrailingNewline",
                  {"--pairing-token-file", "{file}"},
                  "pairing-token-1\n",
                  {},
                  false,
                  false,
                  ""},
        TokenCase{"EnvTokenWithTrailingNewline",
                  {},
                  "",
                  {"KELPO_AGENT_PAIRING_TOKEN=pairing-token-1\n"},
                  false,
                  true,
                  "pairing-token-1\n"},
        TokenCase{
            "NewTokenFlag", {"--pairing-token", kOtherToken}, "", {}, false, true, kOtherToken},
        TokenCase{"NewTokenInFile",
                  {"--pairing-token-file", "{file}"},
                  "  pairing-token-2\n",
                  {},
                  false,
                  true,
                  kOtherToken},
        TokenCase{"SameTokenWithoutStoredDigest",
                  {"--pairing-token", kToken},
                  "",
                  {},
                  true,
                  true,
                  kToken}),
    [](const ::testing::TestParamInfo<TokenCase>& case_info) { return case_info.param.name; });

// A first enrollment that fails, and the exact error the agent exits with.
struct FirstFailureCase {
  std::string name;
  std::vector<std::string> args;
  std::optional<devcp::ForcedResponse> answer;
  std::string err;
  size_t requests = 1;
};

void PrintTo(const FirstFailureCase& c, std::ostream* os) { *os << c.name; }

class FirstEnrollmentFailureTest : public ControlPlaneTest,
                                   public ::testing::WithParamInterface<FirstFailureCase> {};

TEST_P(FirstEnrollmentFailureTest, ExitsOneWithTheErrorAndWritesNoIdentity) {
  const FirstFailureCase& c = GetParam();
  if (c.answer) Prime(*enroll_, *c.answer);

  auto agent = StartAgent(c.args);
  EXPECT_EQ(agent->WaitExit(kWait), 1);
  auto failed = agent->WaitForLog("ERROR", "enrollment failed", std::chrono::milliseconds(0));
  ASSERT_TRUE(failed) << agent->Stderr();
  EXPECT_EQ(failed->Get("err"), c.err);
  EXPECT_FALSE(agent->WaitForLog("INFO", "kelpo-agent started", std::chrono::milliseconds(0)));
  EXPECT_EQ(enroll_->RequestBodies().size(), c.requests);
  for (const char* name : {"key.pem", "cert.pem", "ca.pem", "token.sha256"}) {
    EXPECT_EQ(FileMode(DataFile(name)), -1) << name << " was written";
  }
  EXPECT_TRUE(OfKind(server_->Events(), Event::Kind::kRegister).empty());
}

const char kValidLookingBody[] = R"({"node_id":"node-x","cert_pem":"CERT","ca_pem":"CA"})";

// Fields: name, agent arguments, the endpoint's answer (its own when none), the err
// logged, enrollment requests made.
INSTANTIATE_TEST_SUITE_P(
    Answers, FirstEnrollmentFailureTest,
    ::testing::Values(
        FirstFailureCase{
            "NoToken", {}, std::nullopt, "enroll: pairing token required for enrollment", 0},
        FirstFailureCase{"Created201",
                         {"--pairing-token", kToken},
                         devcp::ForcedResponse{201, kValidLookingBody, "application/json"},
                         std::string("enroll: server returned 201: ") + kValidLookingBody,
                         1},
        FirstFailureCase{
            "OkWithoutCA",
            {"--pairing-token", kToken},
            devcp::ForcedResponse{200, R"({"node_id":"n","cert_pem":"CERT","ca_pem":""})",
                                  "application/json"},
            "enroll: server response missing certificate material",
            1},
        FirstFailureCase{"OkWithoutAnyCertificate",
                         {"--pairing-token", kToken},
                         devcp::ForcedResponse{200, R"({"node_id":"n"})", "application/json"},
                         "enroll: server response missing certificate material",
                         1},
        FirstFailureCase{
            "OkWithCertificateTextThatIsNoCertificate",
            {"--pairing-token", kToken},
            devcp::ForcedResponse{200, kValidLookingBody, "application/json"},
            "enroll: unusable certificate material from server: no certificate found in cert.pem",
            1},
        FirstFailureCase{
            "OkWithCAThatHoldsNoCertificate",
            {"--pairing-token", kToken},
            devcp::ForcedResponse{kIssueWithCA, "CA\n", ""},
            "enroll: unusable certificate material from server: no certificate found in ca.pem",
            1},
        FirstFailureCase{"UnknownToken",
                         {"--pairing-token", "not-accepted"},
                         std::nullopt,
                         "enroll: server returned 401: invalid pairing token\n",
                         1}),
    [](const ::testing::TestParamInfo<FirstFailureCase>& case_info) {
      return case_info.param.name;
    });

// A re-enrollment that fails; the agent keeps and uses the identity it has.
struct ReEnrollFailureCase {
  std::string name;
  std::optional<devcp::ForcedResponse> answer;  // none: the endpoint is stopped
  std::string err_prefix;
  bool exact = false;  // err must equal err_prefix
};

void PrintTo(const ReEnrollFailureCase& c, std::ostream* os) { *os << c.name; }

class ReEnrollFailureTest : public ControlPlaneTest,
                            public ::testing::WithParamInterface<ReEnrollFailureCase> {
 protected:
  std::vector<std::string> Tokens() const override { return {kToken, kOtherToken}; }
};

TEST_P(ReEnrollFailureTest, WarnsAndStartsWithTheOldIdentity) {
  const ReEnrollFailureCase& c = GetParam();
  const std::string first_node = EnrollOnce();
  ASSERT_FALSE(first_node.empty());
  const std::string first_cert = ReadFile(DataFile("cert.pem"));
  const std::string first_key = ReadFile(DataFile("key.pem"));
  if (c.answer) {
    Prime(*enroll_, *c.answer);
  } else {
    enroll_->Stop();
  }

  auto agent = StartAgent({"--pairing-token", kOtherToken});
  auto warned = agent->WaitForLog("WARN", "re-enroll failed; keeping existing identity", kWait);
  ASSERT_TRUE(warned);
  const std::string err = warned->Get("err").value_or("");
  if (c.exact) {
    EXPECT_EQ(err, c.err_prefix);
  } else {
    EXPECT_TRUE(err.starts_with(c.err_prefix)) << err;
  }
  ASSERT_TRUE(WaitForRegisters(2)) << "the agent did not start with its old identity";
  EXPECT_EQ(OfKind(server_->Events(), Event::Kind::kRegister).back().node_id, first_node);
  auto started = agent->WaitForLog("INFO", "kelpo-agent started", kWait);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Get("node_id"), first_node);
  EXPECT_EQ(ReadFile(DataFile("cert.pem")), first_cert);
  EXPECT_EQ(ReadFile(DataFile("key.pem")), first_key);
  // The digest stays the old token's, so the next start tries again.
  EXPECT_EQ(ReadFile(DataFile("token.sha256")), crypto::SHA256Hex(kToken));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

// Fields: name, the endpoint's answer (none: the endpoint is stopped), err prefix, exact.
INSTANTIATE_TEST_SUITE_P(
    Failures, ReEnrollFailureTest,
    ::testing::Values(
        ReEnrollFailureCase{"ServerError",
                            devcp::ForcedResponse{500, "enrollment backend down", "text/plain"},
                            "enroll: server returned 500: enrollment backend down", true},
        ReEnrollFailureCase{"Unreachable", std::nullopt, "enroll: request: ", false},
        // A 200 answer that could never be loaded must not replace the identity.
        ReEnrollFailureCase{
            "OkWithCertificateTextThatIsNoCertificate",
            devcp::ForcedResponse{200, kValidLookingBody, "application/json"},
            "enroll: unusable certificate material from server: no certificate found in cert.pem",
            true},
        ReEnrollFailureCase{
            "OkWithCAThatHoldsNoCertificate", devcp::ForcedResponse{kIssueWithCA, "CA\n", ""},
            "enroll: unusable certificate material from server: no certificate found in ca.pem",
            true}),
    [](const ::testing::TestParamInfo<ReEnrollFailureCase>& case_info) {
      return case_info.param.name;
    });

// ---- Stop signals while enrollment waits on a server that never answers ----

// A listener on 127.0.0.1 that completes connections (the kernel does) but never
// reads or answers them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string URL() const { return fmt::format("https://127.0.0.1:{}/enroll", port_); }
  // True once a connection waits to be accepted.
  bool WaitForConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(kWait.count())) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct StalledCase {
  std::string name;
  bool enrolled;  // re-enrollment of an enrolled node, or a first enrollment
  int sig;
};

void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class StalledEnrollmentTest : public ControlPlaneTest,
                              public ::testing::WithParamInterface<StalledCase> {};

// Until the agent serves, a stop signal ends it at once: nothing is waited for and
// nothing is written, and it never goes on to start.
TEST_P(StalledEnrollmentTest, StopSignalEndsTheProcessAtOnce) {
  const StalledCase& c = GetParam();
  std::string key_before;
  if (c.enrolled) {
    ASSERT_FALSE(EnrollOnce().empty());
    key_before = ReadFile(DataFile("key.pem"));
  }
  SilentListener listener;
  auto agent = StartAgent({"--pairing-token", "pairing-token-new", "--enroll-url", listener.URL()});
  ASSERT_TRUE(listener.WaitForConnection());

  agent->Signal(c.sig);
  // Well inside the 30 seconds that enrollment would otherwise wait.
  EXPECT_EQ(agent->WaitExit(10s), -1) << "the process did not end by the signal";
  EXPECT_FALSE(agent->WaitForLog("INFO", "kelpo-agent started", std::chrono::milliseconds(0)));
  if (c.enrolled) {
    EXPECT_EQ(ReadFile(DataFile("key.pem")), key_before);
  } else {
    EXPECT_EQ(FileMode(DataFile("key.pem")), -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, StalledEnrollmentTest,
                         ::testing::Values(StalledCase{"FirstEnrollmentSIGTERM", false, SIGTERM},
                                           StalledCase{"ReEnrollmentSIGINT", true, SIGINT},
                                           StalledCase{"ReEnrollmentSIGHUP", true, SIGHUP}),
                         [](const ::testing::TestParamInfo<StalledCase>& case_info) {
                           return case_info.param.name;
                         });

}  // namespace
}  // namespace kelpo::e2e

/*
 * Answers enrollment requests on a background thread and keeps a record of them for callers to
 * read. Start issues a TLS certificate, binds the port, launches the accept loop and publishes the
 * server; Stop takes the server back and joins the thread. A request goes through Impl::handle,
 * which records the body, takes one queued entry if there is one, checks the token and has the CA
 * sign the request. One mutex guards the state that requests share with the public methods; it is
 * released before a request is parsed and before the thread is joined.
 */
#include "cmd/kelpo-devcp/enroll_endpoint.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <variant>

#include "internal/core/json_writer.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/openssl.h"
#include "internal/crypto/sha256.h"

namespace kelpo::devcp {
namespace {

// Four random bytes become eight lower-case hex digits, so 0a ff 00 1c gives "node-0aff001c".
core::Result<std::string> randomNodeID() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL keeps errors in a per-thread queue; a leftover entry could be taken for a failure of
    // a later TLS call on this thread.
    ERR_clear_error();
    return core::Fail(core::Error("random source failed"));
  }
  return "node-" + crypto::HexEncode(bytes);
}

// useCertAndKey installs a PEM certificate and key into a server context, TLS 1.2 up.
bool useCertAndKey(SSL_CTX& ctx, const CertAndKey& pair) {
  // The BIO reads the PEM text in place without copying it, so pair must outlive the parsing
  // below.
  crypto::BioPtr cbio(BIO_new_mem_buf(pair.CertPEM.data(), static_cast<int>(pair.CertPEM.size())));
  crypto::X509Ptr cert(cbio ? PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr) : nullptr);
  crypto::BioPtr kbio(BIO_new_mem_buf(pair.KeyPEM.data(), static_cast<int>(pair.KeyPEM.size())));
  crypto::PKeyPtr key(kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr)
                           : nullptr);
  // The chain stops at the first failure, and its order matters: the last call compares the key
  // with the certificate already in ctx. The context holds its own references, so cert and key may
  // be freed on return.
  const bool ok = cert && key && SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_use_certificate(&ctx, cert.get()) == 1 &&
                  SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1 &&
                  SSL_CTX_check_private_key(&ctx) == 1;
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (!ok) ERR_clear_error();
  return ok;
}

void replyText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

}  // namespace

// State shared by the public methods and the request handlers. mu guards forced, bodies, issued,
// port, server and thread; the other fields are set in the constructor and then read without the
// lock.
struct EnrollEndpoint::Impl {
  std::shared_ptr<const CA> ca;
  std::vector<crypto::SHA256Digest> token_digests;
  int requested_port = 0;
  std::shared_ptr<core::Logger> logger;

  mutable std::mutex mu;
  // A forced answer, or the CA text for an answer that is otherwise the usual one.
  std::deque<std::variant<ForcedResponse, std::string>> forced;
  std::vector<std::string> bodies;
  std::vector<std::string> issued;
  int port = 0;
  // Non-null means started: Start sets it as its last step and Stop moves it out.
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;

  bool tokenAccepted(std::string_view token) const {
    if (token.empty()) return false;
    // Digests make every comparison the same length; no early exit on a match.
    const crypto::SHA256Digest given = crypto::SHA256Sum(token);
    unsigned match = 0;
    for (const auto& accepted : token_digests) {
      // CRYPTO_memcmp returns 0 for equal bytes. OR-ing keeps an earlier match: with two digests
      // of which the first matches, match goes 0, 1, 1.
      match |= CRYPTO_memcmp(given.data(), accepted.data(), given.size()) == 0 ? 1u : 0u;
    }
    return match != 0;
  }

  // Runs on httplib's worker threads, so several calls may overlap.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> ca_override;
    {
      std::lock_guard lock(mu);
      // Recorded before any check, so refused and forced requests show up in RequestBodies too.
      bodies.push_back(req.body);
      if (!forced.empty()) {
        // One request uses up one entry, even when its token or CSR is then refused.
        auto next = std::move(forced.front());
        forced.pop_front();
        if (auto* f = std::get_if<ForcedResponse>(&next)) {
          res.status = f->Status;
          res.set_content(f->Body, f->ContentType);
          return;
        }
        ca_override = std::move(std::get<std::string>(next));
      }
    }

    std::string token;
    std::string csr;
    // Syntax errors in the body arrive as nlohmann exceptions; without the catch they would leave
    // the handler instead of becoming a 400.
    try {
      const nlohmann::json doc = nlohmann::json::parse(req.body);
      if (!doc.is_object()) return replyText(res, 400, "invalid request: expected a JSON object");
      auto t = doc.find("pairing_token");
      auto c = doc.find("csr_pem");
      if (t == doc.end() || !t->is_string() || c == doc.end() || !c->is_string()) {
        return replyText(res, 400, "invalid request: pairing_token and csr_pem must be strings");
      }
      token = t->get<std::string>();
      csr = c->get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return replyText(res, 400, "invalid request: body is not JSON");
    }

    // The token comes before the CSR, so a caller without an accepted token gets no answer about
    // its CSR.
    if (!tokenAccepted(token)) {
      if (logger) logger->Warn("enrollment rejected", {{"remote_addr", req.remote_addr}});
      return replyText(res, 401, "invalid pairing token");
    }

    auto node_id = randomNodeID();
    if (!node_id) return replyText(res, 500, "internal error");
    // The ID must exist before signing because it becomes the subject name in the certificate.
    auto cert = ca->SignCSR(csr, *node_id);
    if (!cert) return replyText(res, 400, "invalid csr: " + cert.error().Message());

    core::JsonWriter w;
    w.BeginObject()
        .Field("node_id", *node_id)
        .Field("cert_pem", *cert)
        .Field("ca_pem", ca_override ? *ca_override : ca->CertPEM())
        .EndObject();
    res.status = 200;
    res.set_content(w.Take(), "application/json");
    {
      // Recorded after signing succeeded, so refused requests leave no ID behind.
      std::lock_guard lock(mu);
      issued.push_back(*node_id);
    }
    if (logger) {
      logger->Info("agent enrolled", {{"node_id", *node_id}, {"remote_addr", req.remote_addr}});
    }
  }
};

EnrollEndpoint::EnrollEndpoint(std::shared_ptr<const CA> ca, std::vector<std::string> tokens,
                               int port, std::shared_ptr<core::Logger> logger)
    : impl_(std::make_unique<Impl>()) {
  impl_->ca = std::move(ca);
  for (const auto& token : tokens) {
    // Keeps digests instead of the tokens and drops empty ones: {"", "good"} leaves one digest.
    if (!token.empty()) impl_->token_digests.push_back(crypto::SHA256Sum(token));
  }
  impl_->requested_port = port;
  impl_->logger = std::move(logger);
}

// The handler holds a plain pointer to Impl, so the server thread has to end before impl_ is
// freed.
EnrollEndpoint::~EnrollEndpoint() { Stop(); }

// Holds mu throughout, so concurrent Start, Stop and Port calls wait. A failure leaves server
// unset, and Start can be called again.
core::Status EnrollEndpoint::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->server) return core::Fail(core::Error("devcp: enroll endpoint already started"));

  auto pair = impl_->ca->IssueServer();
  if (!pair) {
    return core::Fail(core::Wrap(pair.error(), "devcp: enroll endpoint"));
  }
  // Capturing pair by reference works because the SSLServer constructor runs the callback at once.
  // A false result makes is_valid() fail below.
  auto server = std::make_unique<httplib::SSLServer>(
      [&pair](SSL_CTX& ctx) { return useCertAndKey(ctx, *pair); });
  if (!server->is_valid()) {
    return core::Fail(core::Error("devcp: enroll endpoint: cannot set up the TLS context"));
  }
  // 1 << 20 is 1,048,576 bytes; httplib turns larger bodies away before handle runs.
  server->set_payload_max_length(1 << 20);
  // httplib's default SO_REUSEPORT would let a second control plane share the port
  // and take part of the requests; SO_REUSEADDR alone still allows a quick restart.
  server->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Handlers run only while the server thread runs, and Stop joins it before the
  // state goes away.
  Impl* impl = impl_.get();
  server->Post(std::string(kPath), [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  });

  int port = impl_->requested_port;
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      return core::Fail(core::Error("devcp: enroll endpoint: cannot listen on 127.0.0.1"));
    }
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    return core::Fail(core::Errorf("devcp: enroll endpoint: cannot listen on 127.0.0.1:{}", port));
  }

  // Set when the accept loop returns, for whatever reason, so the wait below also ends if serving
  // fails at once.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  httplib::SSLServer* raw = server.get();
  impl_->thread = std::thread([raw, finished] {
    raw->listen_after_bind();
    finished->store(true);
  });
  // stop() only takes effect once the accept loop runs, so wait for it here.
  while (!raw->is_running() && !finished->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (finished->load() && !raw->is_running()) {
    impl_->thread.join();
    return core::Fail(core::Errorf("devcp: enroll endpoint: serving on 127.0.0.1:{} failed", port));
  }
  impl_->port = port;
  impl_->server = std::move(server);
  return {};
}

// Takes server and thread out under the lock but joins without it: a running handler may need mu
// to finish, and joining while holding it would deadlock. A second call finds server null and
// returns.
void EnrollEndpoint::Stop() {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  {
    std::lock_guard lock(impl_->mu);
    server = std::move(impl_->server);
    thread = std::move(impl_->thread);
  }
  if (!server) return;
  server->stop();
  if (thread.joinable()) thread.join();
}

int EnrollEndpoint::Port() const {
  std::lock_guard lock(impl_->mu);
  // Stop does not reset this, so the last bound port stays readable.
  return impl_->port;
}

std::string EnrollEndpoint::URL() const {
  // Port() takes mu itself, so URL must not hold that non-recursive mutex.
  return fmt::format("https://127.0.0.1:{}{}", Port(), kPath);
}

void EnrollEndpoint::ForceNext(ForcedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->forced.push_back(std::move(response));
}

void EnrollEndpoint::IssueNextWithCA(std::string ca_pem) {
  std::lock_guard lock(impl_->mu);
  // Shares one queue with ForceNext; the variant's type tells handle whether to replace the answer
  // or just its CA text.
  impl_->forced.push_back(std::move(ca_pem));
}

std::vector<std::string> EnrollEndpoint::RequestBodies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bodies;
}

std::vector<std::string> EnrollEndpoint::IssuedNodeIDs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->issued;
}

}  // namespace kelpo::devcp

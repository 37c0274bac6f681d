// DevControlPlane: the development control plane that the benchmarks running the real
// agent serve it from, in the benchmark's own process on 127.0.0.1.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/dev_pki.h"
#include "bench/process.h"
#include "cmd/kelpo-devcp/agent_server.h"
#include "cmd/kelpo-devcp/enroll_endpoint.h"
#include "internal/core/logger.h"

namespace kelpo::bench {

// DevControlPlaneOptions: what a benchmark asks of the development control plane
// beyond one enrollment token and one agent service.
struct DevControlPlaneOptions {
  // The subject CN of the PKI's client certificate, for a client that connects with it
  // instead of enrolling.
  std::string node = "bench-node";
  // The tokens the enrollment endpoint accepts, the first in AgentArgs(); with none,
  // no enrollment endpoint runs.
  std::vector<std::string> tokens;
  // Agent services to start, all with the same certificate: a second one takes a second
  // stream of the same node, which at one service would replace the first; none where
  // the benchmark serves the agent service itself.
  int agent_servers = 1;
  // The options of every agent service.
  devcp::AgentServerOptions server;
  // Notices of the enrollment endpoint, and of the agent services unless server.logger
  // names another; standard error from WARN up when null.
  std::shared_ptr<core::Logger> logger;
};

// DevControlPlane holds the test PKI (ca.pem in DIR/ca), the enrollment endpoint and
// the agent services the options ask for: one token and one service unless they say
// otherwise.
class DevControlPlane {
 public:
  // Start says on standard error why it failed and gives nothing. This form accepts one
  // token and starts one agent service.
  static std::unique_ptr<DevControlPlane> Start(const std::string& dir, const std::string& token,
                                                devcp::AgentServerOptions options = {}) {
    DevControlPlaneOptions o;
    o.tokens = {token};
    o.server = std::move(options);
    return Start(dir, std::move(o));
  }

  static std::unique_ptr<DevControlPlane> Start(const std::string& dir,
                                                DevControlPlaneOptions options) {
    auto logger = options.logger ? options.logger : core::Logger::ForFd(core::Level::kWarn, 2);
    auto pki = OpenDevPKI(dir + "/ca", options.node);
    if (!pki) return nullptr;
    std::unique_ptr<DevControlPlane> cp(
        new DevControlPlane(dir, std::move(options.tokens), std::move(*pki)));
    if (!cp->tokens_.empty()) {
      cp->enroll_ =
          std::make_unique<devcp::EnrollEndpoint>(cp->pki_.Authority(), cp->tokens_, 0, logger);
      if (auto st = cp->enroll_->Start(); !st) {
        std::fprintf(stderr, "enrollment endpoint: %s\n", st.error().Message().c_str());
        return nullptr;
      }
    }
    if (!options.server.logger) options.server.logger = logger;
    for (int i = 0; i < options.agent_servers; ++i) {
      auto server = devcp::AgentServer::Start(cp->pki_.ServerTls(), options.server);
      if (!server) {
        std::fprintf(stderr, "agent service: %s\n", server.error().Message().c_str());
        return nullptr;
      }
      cp->servers_.push_back(std::move(*server));
    }
    return cp;
  }

  // The first agent service, and the others in the order they started.
  devcp::AgentServer& Server() const { return Server(0); }
  devcp::AgentServer& Server(size_t i) const { return *servers_.at(i); }
  const testing::TestPKI& PKI() const { return pki_; }
  // The first agent service's address, 127.0.0.1:PORT.
  std::string Addr() const { return Addr(0); }
  std::string Addr(size_t i) const { return fmt::format("127.0.0.1:{}", Server(i).Port()); }
  // Waits until some event at the first agent service satisfies pred; false after the
  // timeout.
  bool WaitForEvent(const std::function<bool(const devcp::Event&)>& pred,
                    core::Duration timeout) const {
    return Server().WaitFor(
        [&](const std::vector<devcp::Event>& events) {
          return std::any_of(events.begin(), events.end(), pred);
        },
        timeout);
  }

  // The agent's data directory, DIR/agent, where its identity lands once enrolled.
  std::string DataDir() const { return dir_ + "/agent"; }
  // The CA certificate, for --enroll-ca-file and the peers of a foreign agent service.
  std::string CAFile() const { return dir_ + "/ca/ca.pem"; }
  // The agent's flags against this control plane, enrolling with the first token.
  std::vector<std::string> AgentArgs() const { return AgentArgs(Addr()); }
  // The same against the agent service at grpc_addr.
  std::vector<std::string> AgentArgs(const std::string& grpc_addr) const {
    std::vector<std::string> args = ConnectArgs(grpc_addr);
    if (enroll_) {
      args.insert(args.end(), {"--enroll-url", enroll_->URL(), "--pairing-token", tokens_.front(),
                               "--enroll-ca-file", CAFile()});
    }
    return args;
  }
  // The flags of an agent enrolled already: no enrollment flags.
  std::vector<std::string> ConnectArgs(const std::string& grpc_addr) const {
    return {"--data-dir", DataDir(), "--grpc-addr", grpc_addr, "--server-name", "localhost"};
  }
  // bare_grpc_client's flags against agent service i, with the identity the agent
  // enrolled with.
  std::vector<std::string> BareClientArgs(size_t i) const {
    const std::string data = DataDir();
    return {"--addr", Addr(i),           "--cert", data + "/cert.pem",
            "--key",  data + "/key.pem", "--ca",   data + "/ca.pem"};
  }
  // Ends enrollment, so that it takes no share of the measured process; AgentArgs()
  // goes on naming the endpoint.
  void StopEnrollment() {
    if (enroll_) enroll_->Stop();
  }

  // For an agent service in another process: the server certificate and its key as
  // PEM files; false after saying why on standard error.
  bool WriteServerFiles(const std::string& cert, const std::string& key) const {
    if (WriteFile(cert, pki_.Server().CertPEM) && WriteFile(key, pki_.Server().KeyPEM)) return true;
    std::fprintf(stderr, "writing the server certificate failed\n");
    return false;
  }
  // The client identity in dir as an enrolled agent keeps it: ca.pem, cert.pem and
  // key.pem; false after saying why on standard error.
  bool WriteClientIdentity(const std::string& dir) const {
    if (WriteFile(dir + "/ca.pem", pki_.CAPEM()) &&
        WriteFile(dir + "/cert.pem", pki_.Client().CertPEM) &&
        WriteFile(dir + "/key.pem", pki_.Client().KeyPEM)) {
      return true;
    }
    std::fprintf(stderr, "writing the client identity failed\n");
    return false;
  }

 private:
  DevControlPlane(std::string dir, std::vector<std::string> tokens, testing::TestPKI pki)
      : dir_(std::move(dir)), tokens_(std::move(tokens)), pki_(std::move(pki)) {}

  std::string dir_;
  std::vector<std::string> tokens_;
  testing::TestPKI pki_;
  std::unique_ptr<devcp::EnrollEndpoint> enroll_;
  std::vector<std::unique_ptr<devcp::AgentServer>> servers_;
};

}  // namespace kelpo::bench

// DevControlPlane: the development control plane that the benchmarks running the real
// agent serve it from, in the benchmark's own process on 127.0.0.1.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/dev_pki.h"
#include "cmd/kelpo-devcp/agent_server.h"
#include "cmd/kelpo-devcp/enroll_endpoint.h"
#include "internal/core/logger.h"

namespace kelpo::bench {

// DevControlPlane holds the test PKI (ca.pem in DIR/ca), the enrollment endpoint
// accepting one token and one agent service; its notices go to standard error from
// WARN up unless the options name a logger.
class DevControlPlane {
 public:
  // Start says on standard error why it failed and gives nothing.
  static std::unique_ptr<DevControlPlane> Start(const std::string& dir, const std::string& token,
                                                devcp::AgentServerOptions options = {}) {
    auto quiet = core::Logger::ForFd(core::Level::kWarn, 2);
    auto pki = OpenDevPKI(dir + "/ca");
    if (!pki) return nullptr;
    auto enroll = std::make_unique<devcp::EnrollEndpoint>(
        pki->Authority(), std::vector<std::string>{token}, 0, quiet);
    if (auto st = enroll->Start(); !st) {
      std::fprintf(stderr, "enrollment endpoint: %s\n", st.error().Message().c_str());
      return nullptr;
    }
    if (!options.logger) options.logger = quiet;
    auto server = devcp::AgentServer::Start(pki->ServerTls(), std::move(options));
    if (!server) {
      std::fprintf(stderr, "agent service: %s\n", server.error().Message().c_str());
      return nullptr;
    }
    return std::unique_ptr<DevControlPlane>(
        new DevControlPlane(dir, token, std::move(*pki), std::move(enroll), std::move(*server)));
  }

  devcp::AgentServer& Server() const { return *server_; }
  const testing::TestPKI& PKI() const { return pki_; }
  // The agent service's address, 127.0.0.1:PORT.
  std::string Addr() const { return fmt::format("127.0.0.1:{}", server_->Port()); }
  // The agent's flags against this control plane, its data in DIR/agent.
  std::vector<std::string> AgentArgs() const {
    return {"--data-dir",      dir_ + "/agent", "--enroll-url",     enroll_->URL(),
            "--grpc-addr",     Addr(),          "--server-name",    "localhost",
            "--pairing-token", token_,          "--enroll-ca-file", dir_ + "/ca/ca.pem"};
  }

 private:
  DevControlPlane(std::string dir, std::string token, testing::TestPKI pki,
                  std::unique_ptr<devcp::EnrollEndpoint> enroll,
                  std::unique_ptr<devcp::AgentServer> server)
      : dir_(std::move(dir)),
        token_(std::move(token)),
        pki_(std::move(pki)),
        enroll_(std::move(enroll)),
        server_(std::move(server)) {}

  std::string dir_;
  std::string token_;
  testing::TestPKI pki_;
  std::unique_ptr<devcp::EnrollEndpoint> enroll_;
  std::unique_ptr<devcp::AgentServer> server_;
};

}  // namespace kelpo::bench

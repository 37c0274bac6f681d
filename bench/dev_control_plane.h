// DevControlPlane: the development control plane of the benchmarks that measure the
// real kelpo-agent as a whole: a test PKI, the enrollment endpoint and the agent
// service on ephemeral ports of 127.0.0.1, in a temporary directory, and the agent's
// command line against them.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/dev_pki.h"
#include "cmd/kelpo-devcp/agent_server.h"
#include "cmd/kelpo-devcp/enroll_endpoint.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::bench {

class DevControlPlane {
 public:
  // Starts the endpoint, accepting `token`, and the agent service; on failure it says
  // why on standard error and gives nothing.
  static std::unique_ptr<DevControlPlane> Start(const std::string& token) {
    auto cp = std::unique_ptr<DevControlPlane>(new DevControlPlane(token));
    auto pki = OpenDevPKI(cp->tmp_.Path() + "/ca");
    if (!pki) return nullptr;
    cp->enroll_ = std::make_unique<devcp::EnrollEndpoint>(
        pki->Authority(), std::vector<std::string>{token}, 0, cp->quiet_);
    if (auto st = cp->enroll_->Start(); !st) {
      std::fprintf(stderr, "enrollment endpoint: %s\n", st.error().Message().c_str());
      return nullptr;
    }
    devcp::AgentServerOptions options;
    options.logger = cp->quiet_;
    auto server = devcp::AgentServer::Start(pki->ServerTls(), options);
    if (!server) {
      std::fprintf(stderr, "agent service: %s\n", server.error().Message().c_str());
      return nullptr;
    }
    cp->server_ = std::move(*server);
    return cp;
  }

  devcp::AgentServer& Server() { return *server_; }
  const std::string& Dir() const { return tmp_.Path(); }

  // The agent's command line against this control plane: its data directory in Dir(),
  // enrolling with the token.
  std::vector<std::string> AgentArgs() const {
    return {"--data-dir",       tmp_.Path() + "/agent",
            "--enroll-url",     enroll_->URL(),
            "--grpc-addr",      fmt::format("127.0.0.1:{}", server_->Port()),
            "--server-name",    "localhost",
            "--pairing-token",  token_,
            "--enroll-ca-file", tmp_.Path() + "/ca/ca.pem"};
  }

  // Waits until some event satisfies pred; false after the timeout.
  bool WaitForEvent(const std::function<bool(const devcp::Event&)>& pred,
                    core::Duration timeout) const {
    return server_->WaitFor(
        [&](const std::vector<devcp::Event>& events) {
          for (const auto& e : events) {
            if (pred(e)) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  explicit DevControlPlane(std::string token)
      : token_(std::move(token)), quiet_(core::Logger::ForFd(core::Level::kWarn, 2)) {}

  testing::TempDir tmp_;
  std::string token_;
  std::shared_ptr<core::Logger> quiet_;
  std::unique_ptr<devcp::EnrollEndpoint> enroll_;
  std::unique_ptr<devcp::AgentServer> server_;
};

}  // namespace kelpo::bench

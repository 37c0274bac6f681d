// Where the self-update task gets a new agent executable: Fetcher, and GRPCFetcher,
// which streams it from the control plane's FetchAgentBinary over a mutual-TLS
// channel of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/enroll/identity.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace grpc {
class ChannelCredentials;
}

namespace kelpo::selfupdate {

// Sink takes the executable's bytes piece by piece, in order.
using Sink = std::function<core::Status(std::string_view bytes)>;

// Fetcher delivers the executable of a version and digest. Implementations are safe
// for concurrent use.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Fetch writes every byte of the executable to sink, in order; success only when all
  // of them were delivered. It does not check the digest: the caller does.
  [[nodiscard]] virtual core::Status Fetch(const core::Context& ctx, const std::string& version,
                                           const std::string& sha256, const Sink& sink) const = 0;
};

// GRPCFetcher calls FetchAgentBinary on a new channel per Fetch, with the identity's
// credentials, as the connection client connects. Immutable once built.
class GRPCFetcher : public Fetcher {
 public:
  // Errors: a failed call as "rpc error: code = NotFound desc = ..." (the status of the
  // stream's end; the context's error when it ended the call), a sink failure as
  // "selfupdate: write chunk: CAUSE". Receiving stops at the first failure.
  [[nodiscard]] core::Status Fetch(const core::Context& ctx, const std::string& version,
                                   const std::string& sha256, const Sink& sink) const override;

 private:
  friend std::shared_ptr<GRPCFetcher> NewGRPCFetcher(const enroll::Identity& identity,
                                                     std::string grpcAddr, std::string serverName);
  GRPCFetcher(std::shared_ptr<grpc::ChannelCredentials> creds, std::string grpcAddr,
              std::string serverName);

  std::shared_ptr<grpc::ChannelCredentials> creds_;
  std::string grpcAddr_;
  std::string serverName_;  // the name the server's certificate must carry
};

// NewGRPCFetcher builds the fetcher of start-up: the identity's credentials, the server
// address (host:port) and the name to verify (empty: the host of the address).
std::shared_ptr<GRPCFetcher> NewGRPCFetcher(const enroll::Identity& identity, std::string grpcAddr,
                                            std::string serverName);

}  // namespace kelpo::selfupdate

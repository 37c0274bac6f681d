// The agent's mutual-TLS channels to the control plane: the connection client opens
// one per connection, the self-update fetcher one per download, both alike.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>
#include <string>

#include "internal/agent/enroll/identity.h"

namespace kelpo::client {

// NewCredentials gives the transport credentials of the identity: its certificate
// chain and key as the only client certificate, its CA as the only roots. gRPC
// negotiates TLS 1.2 or 1.3 only, the minimum the protocol asks for. Invalid PEM
// surfaces as a failed connection.
std::shared_ptr<grpc::ChannelCredentials> NewCredentials(const enroll::Identity& identity);

// ChannelArgs are the settings of the agent's channels: the server certificate must
// carry server_name (the host of the address when empty); the channel has a subchannel
// of its own, so it makes a fresh TLS session and dropping it closes that; and gRPC
// retries nothing.
grpc::ChannelArguments ChannelArgs(const std::string& server_name);

// NewChannel opens a channel with ChannelArgs(server_name) to addr (host:port).
std::shared_ptr<grpc::Channel> NewChannel(const std::string& addr, const std::string& server_name,
                                          const std::shared_ptr<grpc::ChannelCredentials>& creds);

}  // namespace kelpo::client

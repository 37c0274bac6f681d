#include "internal/agent/client/channel.h"

#include <grpcpp/create_channel.h>

namespace kelpo::client {

std::shared_ptr<grpc::ChannelCredentials> NewCredentials(const enroll::Identity& identity) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = identity.CAPEM;
  ssl.pem_private_key = identity.PrivateKeyPEM;
  ssl.pem_cert_chain = identity.CertificatePEM;
  return grpc::SslCredentials(ssl);
}

grpc::ChannelArguments ChannelArgs(const std::string& server_name) {
  grpc::ChannelArguments args;
  if (!server_name.empty()) args.SetSslTargetNameOverride(server_name);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // To be able to replay a call, gRPC's retry layer keeps every message sent (about
  // 600 bytes each on Connect, in the call's arena, up to 256 KiB of payload) until the
  // server's response headers arrive, and a server may send none for the life of the
  // stream. A failed connection is retried by the client's own loop.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return args;
}

std::shared_ptr<grpc::Channel> NewChannel(const std::string& addr, const std::string& server_name,
                                          const std::shared_ptr<grpc::ChannelCredentials>& creds) {
  return grpc::CreateCustomChannel(addr, creds, ChannelArgs(server_name));
}

}  // namespace kelpo::client

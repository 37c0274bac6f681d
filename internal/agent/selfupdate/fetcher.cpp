#include "internal/agent/selfupdate/fetcher.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include "internal/agent/client/channel.h"
#include "internal/agent/client/wire_text.h"
#include "kelpo/v1/agent.grpc.pb.h"

namespace kelpo::selfupdate {
namespace {

// How much of the download the transport may take in ahead of the sink. Over loopback
// a window of this size keeps up with the disk; at a round trip of 50 ms it still
// allows 20 MiB/s.
constexpr int kReceiveWindow = 1 << 20;

// The error of a call that the context ended: its code and text as the context says
// it, with the context's error in the chain for callers that ask about its kind.
core::Error contextError(const core::Error& ctx_err) {
  const grpc::StatusCode code = ctx_err.Is(core::ErrorKind::kDeadlineExceeded)
                                    ? grpc::StatusCode::DEADLINE_EXCEEDED
                                    : grpc::StatusCode::CANCELLED;
  return core::Error::Wrap(client::RPCError(grpc::Status(code, ctx_err.Message())).Message(),
                           ctx_err);
}

}  // namespace

GRPCFetcher::GRPCFetcher(std::shared_ptr<grpc::ChannelCredentials> creds, std::string grpcAddr,
                         std::string serverName)
    : creds_(std::move(creds)),
      grpcAddr_(std::move(grpcAddr)),
      serverName_(std::move(serverName)) {}

std::shared_ptr<GRPCFetcher> NewGRPCFetcher(const enroll::Identity& identity, std::string grpcAddr,
                                            std::string serverName) {
  return std::shared_ptr<GRPCFetcher>(new GRPCFetcher(client::NewCredentials(identity),
                                                      std::move(grpcAddr), std::move(serverName)));
}

core::Status GRPCFetcher::Fetch(const core::Context& ctx, const std::string& version,
                                const std::string& sha256, const Sink& sink) const {
  // Its own channel, closed on every way out when the last reference goes.
  grpc::ChannelArguments args = client::ChannelArgs(serverName_);
  // A fixed window: with probing, gRPC grows it to tens of MiB when the network is faster
  // than the disk, and buffers that much of the executable ahead of the sink.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kReceiveWindow);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(grpcAddr_, creds_, args);
  auto stub = v1::AgentService::NewStub(channel);
  grpc::ClientContext call;
  core::OnDoneHandle cancel = ctx.OnDone([&call] { call.TryCancel(); });

  v1::FetchAgentBinaryRequest req;
  req.set_version(version);
  req.set_sha256(sha256);
  std::unique_ptr<grpc::ClientReader<v1::FetchAgentBinaryResponse>> reader =
      stub->FetchAgentBinary(&call, req);

  // One message, reused: a chunk is written out before the next is read, so the
  // executable is never held whole.
  v1::FetchAgentBinaryResponse resp;
  while (reader->Read(&resp)) {
    if (auto st = sink(resp.data()); !st) {
      call.TryCancel();
      (void)reader->Finish();
      return core::Fail(core::Wrap(st.error(), "selfupdate: write chunk"));
    }
  }
  grpc::Status status = reader->Finish();
  if (status.ok()) return {};
  if (auto err = ctx.Err()) return core::Fail(contextError(*err));
  return core::Fail(client::RPCError(status));
}

}  // namespace kelpo::selfupdate

// bare_grpc_client: the smallest mutual-TLS client of AgentService, built from the
// same libraries as the agent: the baseline for the agent's memory footprint, start-up
// time and download speed. By default it opens one Connect stream with the given
// certificate, sends one Register and then holds the stream idle, reading whatever the
// server sends, until the server ends it or the hold time has passed. With --fetch it
// instead reads a FetchAgentBinary stream to its end, dropping the bytes, as many times
// as --rounds says (default 1), each on a new channel as the agent's fetcher does, and
// prints "bytes=N seconds=S cpu_seconds=C peak_rss_kib=P" for each, timed from the
// channel's creation, with the CPU time the process spent on it and its peak resident
// size so far. gRPC's default flow control applies (the window grows with the measured
// bandwidth) unless --window gives a fixed one, as the agent's fetcher sets it.
//
// usage: bare_grpc_client --addr HOST:PORT --cert CERT.pem --key KEY.pem --ca CA.pem
//                         [--server-name NAME] [--hold SECONDS]
//                         [--fetch VERSION --sha256 DIGEST [--rounds N] [--window BYTES]]
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "bench/process.h"
#include "kelpo/v1/agent.grpc.pb.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the stream of one FetchAgentBinary call on a new channel as the agent's
// fetcher reads it, one reused message at a time.
int fetch(const std::string& addr, const std::shared_ptr<grpc::ChannelCredentials>& creds,
          const grpc::ChannelArguments& args, const std::string& version,
          const std::string& sha256) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = kelpo::bench::ProcessCPU();
  auto channel = grpc::CreateCustomChannel(addr, creds, args);
  auto stub = kelpo::v1::AgentService::NewStub(channel);
  grpc::ClientContext call;
  kelpo::v1::FetchAgentBinaryRequest req;
  req.set_version(version);
  req.set_sha256(sha256);
  auto reader = stub->FetchAgentBinary(&call, req);
  kelpo::v1::FetchAgentBinaryResponse resp;
  size_t bytes = 0;
  while (reader->Read(&resp)) bytes += resp.data().size();
  grpc::Status st = reader->Finish();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!st.ok()) {
    std::fprintf(stderr, "bare_grpc_client: %s\n", st.error_message().c_str());
    return 1;
  }
  std::printf("bytes=%zu seconds=%.6f cpu_seconds=%.6f peak_rss_kib=%ld\n", bytes, took.count(),
              kelpo::bench::ProcessCPU() - cpu_start,
              kelpo::bench::StatusField(0, "VmHWM").value_or(0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags{{"--server-name", "localhost"}, {"--hold", "600"}};
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  for (const char* required : {"--addr", "--cert", "--key", "--ca"}) {
    if (!flags.contains(required) || (argc - 1) % 2 != 0) {
      std::fprintf(stderr,
                   "usage: bare_grpc_client --addr HOST:PORT --cert CERT.pem --key KEY.pem "
                   "--ca CA.pem [--server-name NAME] [--hold SECONDS] "
                   "[--fetch VERSION --sha256 DIGEST [--rounds N] [--window BYTES]]\n");
      return 2;
    }
  }

  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = readFile(flags["--ca"]);
  ssl.pem_private_key = readFile(flags["--key"]);
  ssl.pem_cert_chain = readFile(flags["--cert"]);
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(flags["--server-name"]);
  if (flags.contains("--fetch")) {
    // As the agent's channels: a subchannel of its own, so each round is a new session.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    if (flags.contains("--window")) {
      args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
      args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, std::atoi(flags["--window"].c_str()));
    }
    auto creds = grpc::SslCredentials(ssl);
    const long rounds = flags.contains("--rounds") ? std::atol(flags["--rounds"].c_str()) : 1;
    for (long i = 0; i < rounds; ++i) {
      if (int rc = fetch(flags["--addr"], creds, args, flags["--fetch"], flags["--sha256"])) {
        return rc;
      }
    }
    return 0;
  }
  auto channel = grpc::CreateCustomChannel(flags["--addr"], grpc::SslCredentials(ssl), args);
  auto stub = kelpo::v1::AgentService::NewStub(channel);

  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::seconds(std::atol(flags["--hold"].c_str())));
  auto stream = stub->Connect(&call);
  kelpo::v1::ConnectRequest reg;
  reg.mutable_register_()->set_agent_version("bare");
  if (stream->Write(reg)) {
    kelpo::v1::ConnectResponse msg;
    while (stream->Read(&msg)) {
    }
  }
  grpc::Status st = stream->Finish();
  if (!st.ok() && st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
    std::fprintf(stderr, "bare_grpc_client: %s\n", st.error_message().c_str());
    return 1;
  }
  return 0;
}

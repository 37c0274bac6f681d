// bare_grpc_client: the smallest mutual-TLS client of AgentService, built from the
// same libraries as the agent: the baseline for the agent's memory footprint and
// start-up time. It opens one Connect stream with the given certificate, sends one
// Register and then holds the stream idle, reading whatever the server sends, until
// the server ends it or the hold time has passed.
//
// usage: bare_grpc_client --addr HOST:PORT --cert CERT.pem --key KEY.pem --ca CA.pem
//                         [--server-name NAME] [--hold SECONDS]
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kelpo/v1/agent.grpc.pb.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags{{"--server-name", "localhost"}, {"--hold", "600"}};
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  for (const char* required : {"--addr", "--cert", "--key", "--ca"}) {
    if (!flags.contains(required) || (argc - 1) % 2 != 0) {
      std::fprintf(stderr,
                   "usage: bare_grpc_client --addr HOST:PORT --cert CERT.pem --key KEY.pem "
                   "--ca CA.pem [--server-name NAME] [--hold SECONDS]\n");
      return 2;
    }
  }

  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = readFile(flags["--ca"]);
  ssl.pem_private_key = readFile(flags["--key"]);
  ssl.pem_cert_chain = readFile(flags["--cert"]);
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(flags["--server-name"]);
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

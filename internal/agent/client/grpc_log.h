// gRPC's and the protocol library's own diagnostics (handshake failures, resolver
// notices, undecodable messages) as records of the agent's key=value log instead of
// free-form lines on standard error.
#pragma once

#include <memory>

#include "internal/core/logger.h"

namespace kelpo::client {

// RouteGRPCLogs makes every diagnostic that gRPC emits a DEBUG record "grpc library
// log" of logger, with the keys severity, source and detail. DEBUG, because the
// failures they describe already reach the log as the connection client's own
// records. A null logger silences them. Process-wide; start-up calls it once,
// before the first channel. The protocol library's own messages become DEBUG records
// "protobuf library log" with the same keys.
void RouteGRPCLogs(std::shared_ptr<core::Logger> logger);

}  // namespace kelpo::client

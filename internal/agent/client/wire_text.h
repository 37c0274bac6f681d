// Texts at the protocol boundary: gRPC statuses as error texts, and strings made
// safe for proto3 string fields.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/utf8.h"

namespace kelpo::client {

// StatusCodeName gives the canonical name of a gRPC status code ("Unavailable",
// "DeadlineExceeded"), or "Code(N)" for a code outside the canonical set.
std::string StatusCodeName(grpc::StatusCode code);

// RPCError turns a failed gRPC status into an error reading
// "rpc error: code = Unavailable desc = failed to connect to all addresses".
core::Error RPCError(const grpc::Status& status);

// A peer rejects a whole message whose proto3 string field holds invalid UTF-8, and
// tool output and file names often do: every string field goes through ToValidUTF8.
using core::IsValidUTF8;
using core::ToValidUTF8;

}  // namespace kelpo::client

// Texts at the protocol boundary: gRPC statuses as error texts, and strings made
// safe for proto3 string fields.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace kelpo::client {

// StatusCodeName gives the canonical name of a gRPC status code ("Unavailable",
// "DeadlineExceeded"), or "Code(N)" for a code outside the canonical set.
std::string StatusCodeName(grpc::StatusCode code);

// RPCError turns a failed gRPC status into an error reading
// "rpc error: code = Unavailable desc = failed to connect to all addresses".
core::Error RPCError(const grpc::Status& status);

// ToValidUTF8 returns s with every run of bytes that is not valid UTF-8 replaced by
// one U+FFFD. A peer rejects a whole message whose proto3 string field holds invalid
// UTF-8, and tool output and file names often do; valid input is returned as it is.
std::string ToValidUTF8(std::string s);
bool IsValidUTF8(std::string_view s);

}  // namespace kelpo::client

/*
 * Renders a gRPC status as one line of error text, with the code's name from StatusCodeName and
 * the message passed through ToValidUTF8.
 */
#include "internal/agent/client/wire_text.h"

#include <fmt/format.h>

#include "internal/core/text.h"

namespace kelpo::client {

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    // Spelled with one l, unlike the enumerator; text that matches on these names depends on it.
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // Reached by values that have no case above: 20, for example, gives "Code(20)", so the number
    // is not lost.
    default:
      return fmt::format("Code({})", static_cast<int>(code));
  }
}

// The code is not checked, so an OK status would also become an error, reading "code = OK". An
// empty message leaves the text ending in "desc = ".
core::Error RPCError(const grpc::Status& status) {
  return core::Errorf("rpc error: code = {} desc = {}", StatusCodeName(status.error_code()),
                      ToValidUTF8(status.error_message()));
}

}  // namespace kelpo::client

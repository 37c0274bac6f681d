/*
 * Compares the complete text that RPCError produces with the expected line for a table of
 * statuses.
 */
#include "internal/agent/client/wire_text.h"

#include <gtest/gtest.h>

namespace kelpo::client {
namespace {

TEST(RPCError, ReadsLikeTheCanonicalForm) {
  struct Case {
    grpc::Status status;
    std::string want;
  };
  // The rows include an empty message, which keeps the trailing space after "desc =", and the
  // value 20, which has no enumerator and so takes the numeric form.
  const Case cases[] = {
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses"),
       "rpc error: code = Unavailable desc = failed to connect to all addresses"},
      {grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"),
       "rpc error: code = Canceled desc = Cancelled"},
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, ""),
       "rpc error: code = DeadlineExceeded desc = "},
      {grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad cert"),
       "rpc error: code = Unauthenticated desc = bad cert"},
      {grpc::Status(static_cast<grpc::StatusCode>(20), "odd"),
       "rpc error: code = Code(20) desc = odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(RPCError(c.status).Message(), c.want);
}

}  // namespace
}  // namespace kelpo::client

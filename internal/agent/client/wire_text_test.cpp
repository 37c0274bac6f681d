#include "internal/agent/client/wire_text.h"

#include <gtest/gtest.h>

namespace kelpo::client {
namespace {

TEST(RPCError, ReadsLikeTheCanonicalForm) {
  struct Case {
    grpc::Status status;
    std::string want;
  };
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

TEST(ToValidUTF8, ReplacesEachInvalidRunOnce) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string rep = "\xef\xbf\xbd";
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"caf\xe9", "caf" + rep},  // Latin-1 byte
      {"a\xff\xfe"
       "b",
       "a" + rep + "b"},                                 // one run, one replacement
      {"\xc0\xaf", rep},                                 // overlong "/"
      {"\xed\xa0\x80", rep},                             // surrogate half
      {"\xf4\x90\x80\x80", rep},                         // above U+10FFFF
      {"\xe2\x82", rep},                                 // truncated at the end
      {"\xe2\x82x\xe2\x82\xac", rep + "x\xe2\x82\xac"},  // truncated, then valid
  };
  for (const auto& c : cases) {
    std::string got = ToValidUTF8(c.in);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(IsValidUTF8(got));
  }
}

}  // namespace
}  // namespace kelpo::client

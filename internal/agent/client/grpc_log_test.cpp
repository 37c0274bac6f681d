/*
 * Sends one diagnostic through each library and checks the record that reaches a logger whose sink
 * appends to a vector. The route is process-wide and the sink captures the test's locals by
 * reference, so both tests clear the route with a null logger before those locals go away. The
 * sink takes a mutex because the libraries may log from threads of their own.
 */
#include "internal/agent/client/grpc_log.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kelpo/v1/agent.pb.h"

namespace kelpo::client {
namespace {

TEST(RouteGRPCLogs, LibraryDiagnosticsBecomeDebugRecords) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto logger = std::make_shared<core::Logger>(core::Level::kDebug, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // gRPC prints nothing before it is initialised, as it is once any channel exists.
  grpc_init();
  RouteGRPCLogs(logger);
  gpr_log("src/core/tsi/ssl.cc", 42, GPR_LOG_SEVERITY_ERROR, "Handshake failed: %s", "bad cert");
  // The message logged after this must leave no record, so the size check below covers both
  // halves: the routed message arrived and the later one was dropped.
  RouteGRPCLogs(nullptr);
  gpr_log("src/core/tsi/ssl.cc", 43, GPR_LOG_SEVERITY_ERROR, "after the route was cleared");
  grpc_shutdown();

  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=DEBUG msg=\"grpc library log\" severity=ERROR "
                          "source=src/core/tsi/ssl.cc:42 detail=\"Handshake failed: bad cert\"\n"),
            std::string::npos)
      << lines[0];
}

TEST(RouteGRPCLogs, ProtocolLibraryMessagesBecomeDebugRecords) {
  std::mutex mu;
  std::vector<std::string> lines;
  RouteGRPCLogs(std::make_shared<core::Logger>(core::Level::kDebug, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }));
  // Registered{node_id: "\xff"}: the library refuses the text and says so.
  v1::ConnectResponse msg;
  // The byte 0xff cannot occur in UTF-8, so parsing fails and the library's message names the
  // offending field in full.
  EXPECT_FALSE(msg.ParseFromString(std::string("\x0a\x03\x0a\x01\xff", 5)));
  RouteGRPCLogs(nullptr);

  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=DEBUG msg=\"protobuf library log\" severity=ERROR source="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("kelpo.v1.Registered.node_id"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace kelpo::client

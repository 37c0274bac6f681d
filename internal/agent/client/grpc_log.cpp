/*
 * Sends the log output of the gRPC and protobuf libraries to the agent's logger as DEBUG records,
 * keeping the original severity as an attribute. RouteGRPCLogs puts the logger in a process-wide
 * slot guarded by a mutex, then installs one callback per library. Both callbacks fetch the logger
 * through debugLogger and drop the record when it returns null.
 */
#include "internal/agent/client/grpc_log.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <mutex>
#include <string>

namespace kelpo::client {
namespace {

std::mutex& routeMu() {
  static auto* mu = new std::mutex();  // leaked: gRPC threads may log during exit
  return *mu;
}

// Hold routeMu() while using the returned reference. The slot is null until RouteGRPCLogs fills
// it, and is leaked like the mutex so that late callbacks can still read it.
std::shared_ptr<core::Logger>& routeLogger() {
  static auto* logger = new std::shared_ptr<core::Logger>();
  return *logger;
}

const char* severityName(gpr_log_severity s) {
  switch (s) {
    case GPR_LOG_SEVERITY_DEBUG:
      return "DEBUG";
    case GPR_LOG_SEVERITY_INFO:
      return "INFO";
    case GPR_LOG_SEVERITY_ERROR:
      return "ERROR";
  }
  return "UNKNOWN";
}

// The routed logger when it takes DEBUG records, else null.
std::shared_ptr<core::Logger> debugLogger() {
  std::shared_ptr<core::Logger> logger;
  {
    // Copying the pointer under the lock keeps the logger alive if RouteGRPCLogs replaces it
    // meanwhile, and lets Enabled and Debug run without holding the mutex.
    std::lock_guard lock(routeMu());
    logger = routeLogger();
  }
  if (!logger || !logger->Enabled(core::Level::kDebug)) return nullptr;
  return logger;
}

void logToAgent(gpr_log_func_args* args) {
  auto logger = debugLogger();
  if (!logger) return;
  std::string source = std::string(args->file ? args->file : "") + ":" + std::to_string(args->line);
  logger->Debug("grpc library log",
                {core::Attr("severity", severityName(args->severity)), core::Attr("source", source),
                 core::Attr("detail", args->message ? args->message : "")});
}

const char* protobufSeverity(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return "INFO";
    case google::protobuf::LOGLEVEL_WARNING:
      return "WARNING";
    case google::protobuf::LOGLEVEL_ERROR:
      return "ERROR";
    case google::protobuf::LOGLEVEL_FATAL:
      return "FATAL";
  }
  return "UNKNOWN";
}

// The protocol library reports a message it cannot decode (text that is not UTF-8)
// on its own; the connection client reports the failure too.
void protobufToAgent(google::protobuf::LogLevel level, const char* file, int line,
                     const std::string& message) {
  auto logger = debugLogger();
  if (!logger) return;
  // Even ERROR and FATAL messages are recorded at DEBUG level.
  logger->Debug("protobuf library log",
                {core::Attr("severity", protobufSeverity(level)),
                 core::Attr("source", std::string(file ? file : "") + ":" + std::to_string(line)),
                 core::Attr("detail", message)});
}

}  // namespace

void RouteGRPCLogs(std::shared_ptr<core::Logger> logger) {
  {
    // The logger is stored before the callbacks are installed, so the first routed message already
    // finds it. A null logger silences both libraries' routed output.
    std::lock_guard lock(routeMu());
    routeLogger() = std::move(logger);
  }
  gpr_set_log_function(logToAgent);
  google::protobuf::SetLogHandler(protobufToAgent);
}

}  // namespace kelpo::client

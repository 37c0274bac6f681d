#include "internal/agent/client/grpc_log.h"

#include <grpc/support/log.h>

#include <mutex>
#include <string>

namespace kelpo::client {
namespace {

std::mutex& routeMu() {
  static auto* mu = new std::mutex();  // leaked: gRPC threads may log during exit
  return *mu;
}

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

void logToAgent(gpr_log_func_args* args) {
  std::shared_ptr<core::Logger> logger;
  {
    std::lock_guard lock(routeMu());
    logger = routeLogger();
  }
  if (!logger || !logger->Enabled(core::Level::kDebug)) return;
  std::string source = std::string(args->file ? args->file : "") + ":" + std::to_string(args->line);
  logger->Debug("grpc library log",
                {core::Attr("severity", severityName(args->severity)), core::Attr("source", source),
                 core::Attr("detail", args->message ? args->message : "")});
}

}  // namespace

void RouteGRPCLogs(std::shared_ptr<core::Logger> logger) {
  {
    std::lock_guard lock(routeMu());
    routeLogger() = std::move(logger);
  }
  gpr_set_log_function(logToAgent);
}

}  // namespace kelpo::client

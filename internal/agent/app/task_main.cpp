// kelpo-task: one task of the catalogue, run on this node from the command line.
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "internal/agent/app/app.h"
#include "internal/agent/app/signals.h"
#include "internal/agent/task/plan.h"
#include "internal/core/text.h"

namespace kelpo::app {
namespace {

void printUsage(std::ostream& err, const task::Runner& runner) {
  std::string text =
      "usage: kelpo-task TYPE [key=value ...]\n"
      "       kelpo-task --plan TYPE [key=value ...]\n"
      "\n"
      "Runs one task of the agent's catalogue on this node, with the same run policy\n"
      "(attempts, time limit, pauses) as a task sent by the control plane. The task's\n"
      "log goes to standard error, its result to standard output.\n"
      "\n"
      "With --plan, nothing on the node is changed: the task's checks and read-only\n"
      "probes run, and every change it would make is printed instead, as JSON on\n"
      "standard output and as text on standard error.\n"
      "\n"
      "task types:\n";
  std::vector<std::string> types = runner.Types();
  if (types.empty()) text += "  (none)\n";
  for (const std::string& t : types) text += "  " + t + "\n";
  err << text;
  err.flush();
}

// Reads TYPE and the parameters; on a malformed command line gives the message to
// print above the usage (empty for a plain help request).
std::optional<std::string> parseArgs(std::vector<std::string> args, std::string& type,
                                     task::Params& params, bool& plan) {
  plan = !args.empty() && (args[0] == "--plan" || args[0] == "-plan");
  if (plan) args.erase(args.begin());
  if (args.empty()) return "kelpo-task: missing task type";
  type = args[0];
  if (type == "-h" || type == "-help" || type == "--h" || type == "--help") return "";
  if (type.starts_with("-")) return fmt::format("kelpo-task: unknown flag {}", type);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      return fmt::format("kelpo-task: argument {} is not key=value", core::Quote(arg));
    }
    std::string key = arg.substr(0, eq);
    if (key.empty()) return fmt::format("kelpo-task: argument {} has no key", core::Quote(arg));
    if (!params.emplace(key, arg.substr(eq + 1)).second) {
      return fmt::format("kelpo-task: parameter {} given twice", core::Quote(key));
    }
  }
  return std::nullopt;
}

}  // namespace

int TaskMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             std::vector<std::shared_ptr<const task::Task>> handlers) {
  task::Runner runner = task::Runner::NewRunner(std::move(handlers));
  std::string type;
  task::Params params;
  bool plan = false;
  if (auto problem = parseArgs(args, type, params, plan)) {
    if (!problem->empty()) err << *problem << "\n";
    printUsage(err, runner);
    return kExitUsage;
  }

  std::mutex err_mu;
  core::LogFunc log = [&err, &err_mu](std::string_view line) {
    std::lock_guard lock(err_mu);
    err << line << '\n';
    err.flush();
  };

  SignalBinding signals;
  core::Context ctx = signals.Bind(core::Context::Background());
  if (plan) {
    if (params.contains("plan_type")) {
      std::lock_guard lock(err_mu);
      err << "kelpo-task: parameter \"plan_type\" is the planned type's name\n";
      return kExitUsage;
    }
    params["plan_type"] = type;
    type = "task-plan";
  }
  core::Result<std::string> result = runner.Run(ctx, type, params, log);
  signals.Release();

  if (!result) {
    std::lock_guard lock(err_mu);
    err << result.error().Message() << "\n";
    err.flush();
    return kExitFailure;
  }
  if (plan) {
    std::lock_guard lock(err_mu);
    err << task::PlanText(*result);
    err.flush();
  }
  out << *result << "\n";
  out.flush();
  return kExitOK;
}

}  // namespace kelpo::app

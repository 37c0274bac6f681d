// kelpo-task: one task of the catalogue, run on this node from the command line.
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "internal/agent/app/app.h"
#include "internal/agent/app/signals.h"
#include "internal/agent/task/params.h"
#include "internal/agent/task/plan.h"
#include "internal/core/text.h"

namespace kelpo::app {
namespace {

bool isHelp(std::string_view arg) {
  return arg == "-h" || arg == "-help" || arg == "--h" || arg == "--help";
}

void printUsage(std::ostream& to, const task::Runner& runner) {
  std::string text =
      "usage: kelpo-task TYPE [key=value ...]\n"
      "       kelpo-task TYPE --help\n"
      "       kelpo-task --plan TYPE [key=value ...]\n"
      "\n"
      "Runs one task of the agent's catalogue on this node, with the same run policy\n"
      "(attempts, time limit, pauses) as a task sent by the control plane. The task's\n"
      "log goes to standard error, its result to standard output. TYPE --help lists\n"
      "the type's parameters.\n"
      "\n"
      "With --plan, nothing on the node is changed: the task's checks and read-only\n"
      "probes run, and every change it would make is printed instead, as JSON on\n"
      "standard output and as text on standard error.\n"
      "\n"
      "task types:\n";
  std::vector<std::string> types = runner.Types();
  text += types.empty() ? "  (none)\n" : task::TypeList(types);
  to << text;
  to.flush();
}

// The help of one registered type.
void printTypeHelp(std::ostream& to, const std::string& type) {
  const task::ParamTable* table = task::FindParamTable(type);
  if (table != nullptr) {
    to << task::TypeHelp(*table);
  } else {
    to << "usage: kelpo-task " << type << " [key=value ...]\n\nNo parameters are described.\n";
  }
  to.flush();
}

// Reads TYPE and the parameters; on a malformed command line gives the message to
// print above the usage. `help` is set for a help request, of the tool (type empty)
// or of a type; `plan` for a plan of the type (--plan first).
std::optional<std::string> parseArgs(std::vector<std::string> args, std::string& type,
                                     task::Params& params, bool& help, bool& plan) {
  plan = !args.empty() && (args[0] == "--plan" || args[0] == "-plan");
  if (plan) args.erase(args.begin());
  if (args.empty()) return "kelpo-task: missing task type";
  if (isHelp(args[0])) {
    help = true;
    return std::nullopt;
  }
  type = args[0];
  if (type.starts_with("-")) return fmt::format("kelpo-task: unknown flag {}", type);
  for (size_t i = 1; i < args.size(); ++i) {
    if (isHelp(args[i])) {
      help = true;
      return std::nullopt;
    }
  }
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
  bool help = false;
  bool plan = false;
  if (auto problem = parseArgs(args, type, params, help, plan)) {
    err << *problem << "\n";
    printUsage(err, runner);
    return kExitUsage;
  }
  // Help asked for is the answer, on standard output; for an unknown type the run
  // below gives the registry's own error.
  if (help && type.empty()) {
    printUsage(out, runner);
    return kExitOK;
  }
  if (help) {
    const std::vector<std::string> types = runner.Types();
    if (std::find(types.begin(), types.end(), type) != types.end()) {
      printTypeHelp(out, type);
      return kExitOK;
    }
    err << task::ErrUnknownTask(type).Message() << "\n";
    err.flush();
    return kExitFailure;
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

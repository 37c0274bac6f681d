/*
 * Produces the manual pages of both programs and the bash completion of kelpo-task, as text
 * returned to the caller. Options and parameters are read from the agent's own flag registration
 * and from the task types' parameter tables, so one added there shows up here without an edit. The
 * surrounding prose, exit statuses included, is fixed text to be kept in step by hand. The small
 * helpers at the top turn plain text into man(7) input for the two pages.
 */
#include "internal/agent/app/manual.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "internal/agent/app/app.h"
#include "internal/agent/app/catalogue.h"
#include "internal/agent/buildinfo/version.h"
#include "internal/agent/config/config.h"
#include "internal/agent/task/params.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"

namespace kelpo::app {
namespace {

constexpr char kSettingsFile[] = "/etc/default/kelpo-agent";

std::string upper(std::string_view text) {
  std::string out(text);
  // std::toupper is undefined for a negative char, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Text for a line of man(7) input: backslashes escaped, and a line that would start
// with a control character made plain.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  // Just the first character is tested, so the text must be a single line. ".conf" becomes
  // "\&.conf", where "\&" prints nothing but keeps the dot from being read as a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// An option or command word: bold, its dashes minus signs as man(7) wants them.
std::string bold(std::string_view word) {
  // The dashes are replaced after roff has run; the other way round, roff would escape the
  // backslashes added here. "-version" comes out as "\fB\-version\fR".
  std::string out = "\\fB";
  for (char c : roff(word)) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out + "\\fR";
}

// Takes plain text, as bold does: passing the result of one to the other would escape its font
// codes and print them literally.
std::string italic(std::string_view word) { return "\\fI" + roff(word) + "\\fR"; }

// The empty field after the section number is the page's date, so the output does not change with
// the day.
std::string header(std::string_view name, std::string_view summary) {
  return fmt::format(
      ".TH {} 8 \"\" \"kelpo-agent {}\" \"System Administration\"\n"
      // Ragged right, no hyphenation: names of variables and paths stay whole.
      ".ad l\n.nh\n"
      ".SH NAME\n{} \\- {}\n",
      upper(name), roff(buildinfo::kAgentVersion), roff(name), roff(summary));
}

// One parameter of a type as a tagged paragraph.
std::string paramEntry(const task::ParamEntry& p) {
  // The line after .TP is the tag. A full stop is added to the meaning here, so the tables give it
  // without one. Required wins over a default; with neither, no extra line follows.
  std::string out = ".TP\n" + bold(p.Name) + "=" + italic(p.Kind) + "\n" + roff(p.Meaning) + ".\n";
  if (p.Required) {
    out += ".br\nRequired.\n";
  } else if (!p.Default.empty()) {
    out += ".br\nDefault: " + italic(p.Default) + ".\n";
  }
  return out;
}

}  // namespace

// Forms the name the flag's variable would have, then runs FromEnv with a lookup that notes
// whether that name is asked for. "data-dir" is tried as KELPO_AGENT_DATA_DIR. The lookup answers
// each name with the empty text, and the settings built from it are thrown away.
std::string AgentVariable(const std::string& flag) {
  // The variables FromEnv reads are named after the flags; the one flag without a
  // variable is simply not among them.
  std::string name = "KELPO_AGENT_" + upper(flag);
  std::replace(name.begin(), name.end(), '-', '_');
  bool read = false;
  (void)config::FromEnv([&](std::string_view variable) {
    if (variable == name) read = true;
    return std::string();
  });
  return read ? name : std::string();
}

// The handlers are built just to be asked their type, so the list keeps catalogue order and ends
// with task-plan.
std::vector<std::string> CatalogueTypes() {
  std::vector<std::string> types;
  for (const auto& handler : Handlers()) types.push_back(handler->Type());
  return types;
}

std::string AgentManual() {
  // Each variable reads as empty, so settings in the environment of the generating process cannot
  // show up as defaults in the page.
  config::Config cfg = config::FromEnv([](std::string_view) { return std::string(); });
  bool show_version = false;
  std::ostringstream discard;
  core::FlagSet flags("kelpo-agent", discard);
  BindAgentFlags(flags, cfg, show_version);

  std::string out = header("kelpo-agent", "node agent of the kelpo cluster manager");
  out += ".SH SYNOPSIS\n.B kelpo-agent\n[\\fIoption\\fR ...]\n";
  out +=
      ".SH DESCRIPTION\n"
      "kelpo-agent runs as root on every node of a kelpo cluster, as the systemd service "
      "kelpo-agent.\n"
      "On its first start it enrolls with the control plane over HTTPS with a one-time "
      "pairing token and keeps the mutual-TLS identity it is given in its data directory.\n"
      "It then keeps one mutual-TLS gRPC stream open to the control plane, runs the tasks "
      "it is sent (see " +
      bold("kelpo-task") +
      "(8) for the task types and their parameters) and reports the node's state.\n"
      "The log is written to standard error.\n"
      ".PP\n"
      "Each setting is taken from its option when given, else from its environment "
      "variable when that is set and not empty, else from the built-in default.\n"
      "The service reads the variables from " +
      italic(kSettingsFile) + ".\n";
  out += ".SH OPTIONS\n";
  for (const core::FlagSet::FlagInfo& f : flags.Flags()) {
    out += ".TP\n" + bold("-" + f.Name);
    if (f.Kind != "bool") out += " " + italic(f.Kind);
    out += "\n" + roff(f.Usage) + ".\n";
    const std::string variable = AgentVariable(f.Name);
    if (!variable.empty()) out += ".br\nEnvironment: " + bold(variable) + ".\n";
    // A switch takes no value, so it gets neither a kind after its name nor a default line; its
    // variable, if it has one, is already printed.
    if (f.Kind == "bool") continue;
    // An empty default is spelled out; set in italics it would leave a bare "Default: .".
    out += f.Default.empty() ? std::string(".br\nDefault: empty.\n")
                             : ".br\nDefault: " + italic(f.Default) + ".\n";
  }
  out +=
      ".SH FILES\n"
      ".TP\n" +
      italic(kSettingsFile) +
      "\nThe settings as NAME=value lines, read by the kelpo-agent service; readable by "
      "root only, since it may hold the pairing token.\n"
      ".TP\n" +
      italic(cfg.DataDir) +
      "\nThe default data directory: the agent's key, certificate, the control plane's CA "
      "and the digest of the pairing token it enrolled with.\n"
      ".SH EXIT STATUS\n"
      ".TP\n0\nThe version was printed, or the agent stopped on SIGINT, SIGTERM or SIGHUP.\n"
      ".TP\n1\nEnrollment, loading the identity or serving failed.\n"
      ".TP\n2\nThe command line could not be parsed.\n"
      ".SH SEE ALSO\n" +
      bold("kelpo-task") + "(8), " + bold("systemctl") + "(1)\n";
  return out;
}

std::string TaskManual(const std::vector<std::string>& types) {
  std::string out = header("kelpo-task", "run one task of the kelpo agent on this node");
  out +=
      ".SH SYNOPSIS\n"
      ".B kelpo-task\n\\fItype\\fR [\\fIkey\\fR=\\fIvalue\\fR ...]\n.br\n"
      ".B kelpo-task\n\\fItype\\fR " +
      bold("--help") + "\n.br\n.B kelpo-task\n" + bold("--help") + "\n";
  out +=
      ".SH DESCRIPTION\n"
      "kelpo-task runs one task of the agent's catalogue on this node, as the control plane "
      "would have the agent run it, with the same run policy (attempts, time limit, "
      "pauses).\n"
      "The task's log goes to standard error, its result document to standard output.\n"
      "Tasks of kelpo-task and of the agent that change the same disk, file or interface "
      "wait for each other.\n"
      ".PP\n"
      "A parameter that is not given reads as empty; an empty value takes the parameter's "
      "default.\n" +
      bold("--help") + " after a type prints that type's parameters.\n";
  out += ".SH TASK TYPES\n";
  for (const std::string& type : types) {
    const task::ParamTable* table = task::FindParamTable(type);
    out += ".SS " + roff(type) + "\n";
    // A type without a table keeps its heading and nothing more.
    if (table == nullptr) continue;
    out += roff(table->Purpose()) + "\n";
    out += table->effect() == task::Effect::kChanges ? "Changes the node.\n"
                                                     : "Reads only; changes nothing.\n";
    // A type with no parameters of its own may still pass some on to another type, so both are
    // checked.
    if (table->Own().empty() && table->PassesTo() == nullptr) {
      out += "No parameters.\n";
      continue;
    }
    for (const task::ParamEntry& p : table->Own()) out += paramEntry(p);
    if (const task::ParamTable* next = table->PassesTo()) {
      out += ".PP\nPasses these on to " + bold(next->Type()) + ":\n";
      for (const task::ParamEntry& p : task::PassedOn(*table)) out += paramEntry(p);
    }
  }
  out +=
      ".SH EXIT STATUS\n"
      ".TP\n0\nThe task succeeded, or help was printed.\n"
      ".TP\n1\nThe task failed, or its type is unknown; the error is the last line on "
      "standard error.\n"
      ".TP\n2\nThe command line is malformed.\n"
      ".SH ENVIRONMENT\n"
      ".TP\n" +
      bold("KELPO_AGENT_LOCK_DIR") +
      "\nThe directory of the lock files by which tasks serialise their changes; by default " +
      italic("/run/kelpo-agent/locks") +
      ".\n"
      ".SH SEE ALSO\n" +
      bold("kelpo-agent") + "(8)\n";
  return out;
}

// Type names become case patterns and all names stand inside single quotes, with no escaping, so
// they must be free of quotes, blanks and shell pattern characters.
std::string TaskCompletion(const std::vector<std::string>& types) {
  // Bash by default splits words at "=", so "size=10" arrives as "size", "=" and "10". The script
  // therefore looks for "=" in both the current word and the one before it; the empty reply then
  // leaves the value to file names through "-o default".
  std::string out =
      "# bash completion for kelpo-task: the task types, then the parameters of the type.\n"
      "# Generated from the task types' parameter tables.\n"
      "_kelpo_task() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W '--help " +
      core::Join(types, " ") +
      "' -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  # A value after key= is the operator's own.\n"
      "  if [ \"$cur\" = = ] || [ \"${COMP_WORDS[COMP_CWORD-1]}\" = = ]; then\n"
      "    COMPREPLY=()\n"
      "    return\n"
      "  fi\n"
      "  local params\n"
      "  case ${COMP_WORDS[1]} in\n";
  for (const std::string& type : types) {
    std::vector<std::string> names;
    if (const task::ParamTable* table = task::FindParamTable(type)) {
      for (const task::ParamEntry& p : table->All()) names.push_back(std::string(p.Name) + "=");
    }
    // A type without a table gets an empty list, which still offers --help; a type not listed here
    // falls to the last branch and gets no suggestions from the function.
    out += "    " + type + ") params='" + core::Join(names, " ") + "' ;;\n";
  }
  // "${COMPREPLY[0]%=}" drops a trailing "=", so it differs from the reply for a parameter name.
  // "--help" has no "=" and gets the usual blank.
  out +=
      "    *) return ;;\n"
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$params --help\" -- \"$cur\"))\n"
      "  # A parameter name is completed up to its \"=\", without a blank after it.\n"
      "  if [ \"${#COMPREPLY[@]}\" -eq 1 ] && [ \"${COMPREPLY[0]%=}\" != \"${COMPREPLY[0]}\" ]; "
      "then\n"
      "    compopt -o nospace 2>/dev/null\n"
      "  fi\n"
      "}\n"
      "# Values (device paths, files) complete as file names.\n"
      "complete -o default -F _kelpo_task kelpo-task\n";
  return out;
}

}  // namespace kelpo::app

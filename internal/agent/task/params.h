// ParamTable: the parameters of one task type (name, kind, default, required, meaning),
// declared beside its handler. The handler reads every parameter through it, and the
// help of kelpo-task, the manual pages and the shell completion are printed from it,
// so what an operator reads is what the handler takes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/task/task.h"

namespace kelpo::task {

// ParamEntry is one parameter. `Default` is what an absent or empty value means, empty
// when there is none; `Kind` says in a word or two what the value must hold.
struct ParamEntry {
  std::string_view Name;
  std::string_view Kind;
  std::string_view Default;
  bool Required = false;
  std::string_view Meaning;
};

// Whether running the type can change the node, or only reads it.
enum class Effect { kReadsOnly, kChanges };

// ParamTable is immutable. Every table has static storage duration at namespace scope in
// its handler's source file and registers itself under its type while the program
// starts, before main; afterwards it is only read, from any thread.
class ParamTable {
 public:
  // `passes_to`: another type whose handler this one runs with the same parameters
  // (its parameters are this type's too); its table may be registered after this one,
  // so it is only looked up after start-up.
  ParamTable(std::string_view type, std::string_view purpose, Effect effect,
             std::initializer_list<ParamEntry> params, std::string_view passes_to = {});
  ParamTable(const ParamTable&) = delete;
  ParamTable& operator=(const ParamTable&) = delete;

  // Get reads a parameter the table declares (a missing key reads as the empty text);
  // asking for one it does not declare is a bug in the handler and aborts.
  std::string Get(const Params& params, std::string_view name) const;

  std::string_view Type() const { return type_; }
  std::string_view Purpose() const { return purpose_; }
  Effect effect() const { return effect_; }
  // The type's own parameters, in declared order, then those it passes on.
  std::vector<ParamEntry> All() const;
  // Only the parameters this type's handler reads itself.
  const std::vector<ParamEntry>& Own() const { return params_; }
  // The table of the type this one passes its parameters to, or null.
  const ParamTable* PassesTo() const;

 private:
  std::string_view type_;
  std::string_view purpose_;
  Effect effect_;
  std::vector<ParamEntry> params_;
  std::string_view passes_to_;
};

// FindParamTable gives the table registered for `type`, or null.
const ParamTable* FindParamTable(std::string_view type);

// ParamTables gives every registered table, sorted by type.
std::vector<const ParamTable*> ParamTables();

// PassedOn gives the parameters a type takes only to pass them on (All() after Own()).
std::vector<ParamEntry> PassedOn(const ParamTable& table);

// TypeHelp is the text of `kelpo-task TYPE --help`: usage, purpose, whether it changes
// the node, and each parameter with its kind, default or requirement and meaning.
std::string TypeHelp(const ParamTable& table);

// TypeList lists the types, each with its purpose, one line each, the names aligned;
// a type without a table is listed by name alone.
std::string TypeList(const std::vector<std::string>& types);

}  // namespace kelpo::task

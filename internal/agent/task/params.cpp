/*
 * Keeps one process-wide map from task type to parameter table and renders help text from it. Each
 * table's constructor enters the table in the map while namespace-scope objects are initialised,
 * so a lookup, including the one behind PassesTo(), can be relied on only after start-up. Handlers
 * read values through Get(), which refuses undeclared names. All() joins a table with the one it
 * passes to, and the help functions print that result. Tables and map hold views, not copies, so
 * the text behind them must live as long as the tables.
 */
#include "internal/agent/task/params.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/core/error.h"
#include "internal/core/text.h"

namespace kelpo::task {
namespace {

// Filled while the program starts (every table is a namespace-scope object), read only
// afterwards: no lock.
std::map<std::string_view, const ParamTable*>& registry() {
  // Built on the first call, so a table in whichever source file is initialised first finds the
  // map ready. It is never deleted, so it also outlives every static object.
  static auto* tables = new std::map<std::string_view, const ParamTable*>();
  return *tables;
}

// "default "xfs"", "required", or "optional".
std::string presence(const ParamEntry& p) {
  // Required wins: an entry that also had a default would still print "required".
  if (p.Required) return "required";
  if (!p.Default.empty()) return "default " + core::Quote(p.Default);
  return "optional";
}

// The help's lines stay within a terminal's 80 columns: `text` wrapped at blanks, every
// line after the first indented by `indent`, the first starting at column `at`.
constexpr size_t kColumns = 80;

// Greedy filling: a word is never split, so one longer than the room left after the indent
// overruns the line.
std::string wrap(std::string_view text, size_t at, size_t indent) {
  std::string out;
  size_t column = at;
  bool first = true;
  for (const std::string& word : core::Fields(text)) {
    // The 1 is the blank before the word; a line may end exactly at column 80.
    if (!first && column + 1 + word.size() > kColumns) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

}  // namespace

ParamTable::ParamTable(std::string_view type, std::string_view purpose, Effect effect,
                       std::initializer_list<ParamEntry> params, std::string_view passes_to)
    : type_(type), purpose_(purpose), effect_(effect), params_(params), passes_to_(passes_to) {
  for (size_t i = 0; i < params_.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      KELPO_CHECK(params_[i].Name != params_[j].Name,
                  fmt::format("{}: parameter {} declared twice", type, params_[i].Name));
    }
  }
  // emplace() keeps an existing entry and reports false, so a second table for a type aborts
  // instead of replacing the first. The map stores `this`, which is why a table must not move or
  // die.
  KELPO_CHECK(registry().emplace(type_, this).second,
              fmt::format("two parameter tables for {}", type));
}

std::string ParamTable::Get(const Params& params, std::string_view name) const {
  // Looks at the own entries only, not at All(): a passed-on parameter is read by the other type's
  // handler through its own table.
  const bool declared = std::any_of(params_.begin(), params_.end(),
                                    [name](const ParamEntry& p) { return p.Name == name; });
  KELPO_CHECK(declared,
              fmt::format("{} reads parameter {} that its table does not declare", type_, name));
  return Param(params, name);
}

const ParamTable* ParamTable::PassesTo() const {
  if (passes_to_.empty()) return nullptr;
  const ParamTable* table = FindParamTable(passes_to_);
  KELPO_CHECK(table != nullptr,
              fmt::format("{} passes its parameters to {}, which has no table", type_, passes_to_));
  return table;
}

std::vector<ParamEntry> ParamTable::All() const {
  std::vector<ParamEntry> all = params_;
  if (const ParamTable* next = PassesTo()) {
    for (const ParamEntry& p : next->All()) {
      // An own entry hides a passed-on one of the same name. The search covers `all` as it grows,
      // so no name is listed twice.
      bool own = std::any_of(all.begin(), all.end(),
                             [&p](const ParamEntry& q) { return q.Name == p.Name; });
      if (!own) all.push_back(p);
    }
  }
  return all;
}

const ParamTable* FindParamTable(std::string_view type) {
  auto it = registry().find(type);
  return it == registry().end() ? nullptr : it->second;
}

std::vector<const ParamTable*> ParamTables() {
  std::vector<const ParamTable*> out;
  for (const auto& [type, table] : registry()) out.push_back(table);
  return out;
}

std::vector<ParamEntry> PassedOn(const ParamTable& table) {
  const std::vector<ParamEntry> all = table.All();
  // Relies on All() putting the own entries first: with 1 own entry out of 3, the last 2 are
  // returned.
  return std::vector<ParamEntry>(all.begin() + static_cast<std::ptrdiff_t>(table.Own().size()),
                                 all.end());
}

std::string TypeHelp(const ParamTable& table) {
  std::string out = fmt::format("usage: kelpo-task {} [key=value ...]\n\n{}\n", table.Type(),
                                wrap(table.Purpose(), 0, 0));
  out +=
      table.effect() == Effect::kChanges ? "Changes the node.\n" : "Reads only; changes nothing.\n";
  auto list = [&out](std::string_view heading, const std::vector<ParamEntry>& params) {
    out += fmt::format("\n{}:\n", heading);
    for (const ParamEntry& p : params) {
      out += fmt::format("  {}={} ({})\n      {}\n", p.Name, p.Kind, presence(p),
                         wrap(p.Meaning, 6, 6));
    }
  };
  if (table.Own().empty() && table.PassesTo() == nullptr) {
    out += "\nparameters: none\n";
    return out;
  }
  if (!table.Own().empty()) list("parameters", table.Own());
  if (const ParamTable* next = table.PassesTo()) {
    list(fmt::format("parameters passed on to {}", next->Type()), PassedOn(table));
  }
  return out;
}

std::string TypeList(const std::vector<std::string>& types) {
  size_t width = 0;
  for (const std::string& t : types) width = std::max(width, t.size());
  std::string out;
  for (const std::string& t : types) {
    const ParamTable* table = FindParamTable(t);
    if (table == nullptr) {
      out += "  " + t + "\n";
    } else {
      // The 4 is the two blanks before the name plus the two after it, so wrapped lines start
      // under the purpose.
      out += fmt::format("  {:<{}}  {}\n", t, width, wrap(table->Purpose(), width + 4, width + 4));
    }
  }
  return out;
}

}  // namespace kelpo::task

/*
 * Turns command-line arguments into values stored in variables the caller owns. Registration
 * records each flag's kind, a pointer to its variable and the variable's current value as default
 * text; Parse then looks names up in that table and Set converts the text and writes through the
 * pointer. Flags must therefore be registered before Parse, and their variables must outlive it.
 * Parse errors are printed with the usage text to output_ as well as returned.
 */
#include "internal/core/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "internal/core/text.h"

namespace kelpo::core {

// One shared instance, so callers can recognise it by identity. It is never freed, which keeps the
// reference valid during static destruction too.
const Error& ErrHelp() {
  static const auto* sentinel = new Error("flag: help requested");
  return *sentinel;
}
namespace {

std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

// The whole text must be consumed, so "1.5x" fails. Both bounds are inclusive.
Result<double> ParseFloat(std::string_view s, double min, double max) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts "inf" and "nan", hence the isfinite test. A NaN would otherwise pass the
  // range check below, because its comparisons are false.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return Fail(Error("parse error"));
  }
  if (v < min || v > max) return Fail(Errorf("must be from {} to {}", min, max));
  return v;
}

// The variable must already hold its default, since it is read here. Registering a name again
// replaces the earlier flag.
void FlagSet::String(const std::string& name, std::string* target, std::string usage) {
  flags_[name] = Flag{Kind::kString, target, std::move(usage), *target, false};
}

void FlagSet::SecretString(const std::string& name, std::string* target, std::string usage) {
  flags_[name] = Flag{Kind::kString, target, std::move(usage), *target, true};
}

void FlagSet::Bool(const std::string& name, bool* target, std::string usage) {
  flags_[name] = Flag{Kind::kBool, target, std::move(usage), *target ? "true" : "false", false};
}

void FlagSet::Duration(const std::string& name, core::Duration* target, std::string usage) {
  flags_[name] = Flag{Kind::kDuration, target, std::move(usage), FormatDuration(*target), false};
}

void FlagSet::Int64(const std::string& name, int64_t* target, std::string usage) {
  flags_[name] = Flag{Kind::kInt64, target, std::move(usage), std::to_string(*target), false};
}

// The bounds apply to values given on the command line; the default is not checked against them.
void FlagSet::Float(const std::string& name, double* target, std::string usage, double min,
                    double max) {
  flags_[name] =
      Flag{Kind::kFloat, target, std::move(usage), fmt::format("{}", *target), false, min, max};
}

const char* FlagSet::kindWord(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kDuration:
      return "duration";
    case Kind::kInt64:
      return "int";
    case Kind::kFloat:
      return "float";
  }
  return "";
}

std::vector<FlagSet::FlagInfo> FlagSet::Flags() const {
  std::vector<FlagInfo> out;
  for (const auto& [name, flag] : flags_) {
    // A secret's default is blanked, but the secret mark still goes out with it.
    out.push_back(
        {name, kindWord(flag.kind), flag.usage, flag.secret ? "" : flag.default_text, flag.secret});
  }
  return out;
}

void FlagSet::PrintUsage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string head = "  -" + name;
    if (flag.kind != Kind::kBool) head += std::string(" ") + kindWord(flag.kind);
    // A one-letter boolean keeps its help on the same line.
    out += head + (head.size() <= 4 ? "\t" : "\n    \t");
    for (char c : flag.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    // Must come before the kString case: secrets are registered as kString, and that case would
    // print their value.
    if (flag.secret && !flag.default_text.empty()) {
      out += " (default set, not shown)";
    } else if (flag.kind == Kind::kString && !flag.default_text.empty()) {
      out += " (default " + Quote(flag.default_text) + ")";
    } else if (flag.kind == Kind::kDuration && flag.default_text != "0s") {
      out += " (default " + flag.default_text + ")";
    } else if ((flag.kind == Kind::kInt64 || flag.kind == Kind::kFloat) &&
               flag.default_text != "0") {
      out += " (default " + flag.default_text + ")";
    } else if (flag.kind == Kind::kBool && flag.default_text == "true") {
      out += " (default true)";
    }
    out += "\n";
  }
  output_ << out;
  output_.flush();
}

// Inside the class this name hides core::Fail, so a plain Fail in Set or Parse also prints the
// message and usage. The return has to name core::Fail or it would call itself.
Status FlagSet::Fail(Error e) const {
  output_ << e.Message() << "\n";
  PrintUsage();
  return core::Fail(std::move(e));
}

// Writes to the target only once the value has parsed, so a bad value leaves the variable as it
// was. The casts rely on registration having paired each kind with its pointer type.
Status FlagSet::Set(const std::string& name, Flag& flag, const std::string& value) const {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return {};
    case Kind::kBool: {
      auto b = ParseBool(value);
      if (!b)
        return Fail(Errorf("invalid boolean value {} for -{}: parse error", Quote(value), name));
      *static_cast<bool*>(flag.target) = *b;
      return {};
    }
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d) return Fail(Errorf("invalid value {} for flag -{}: parse error", Quote(value), name));
      *static_cast<core::Duration*>(flag.target) = *d;
      return {};
    }
    case Kind::kInt64: {
      int64_t n = 0;
      // from_chars takes a minus sign but no plus, so a leading plus is skipped: "+42" gives 42,
      // while "+" alone leaves nothing to parse and fails.
      const char* first = value.data() + (value.starts_with('+') ? 1 : 0);
      auto [end, ec] = std::from_chars(first, value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return Fail(Errorf("invalid value {} for flag -{}: parse error", Quote(value), name));
      }
      *static_cast<int64_t*>(flag.target) = n;
      return {};
    }
    case Kind::kFloat: {
      auto v = ParseFloat(value, flag.min, flag.max);
      if (!v) {
        return Fail(Errorf("invalid value {} for flag -{}: {}", Quote(value), name, v.error()));
      }
      *static_cast<double*>(flag.target) = *v;
      return {};
    }
  }
  return {};
}

// Flags take effect as they are read: a repeated flag keeps its last value, and an error leaves
// earlier flags set and rest_ empty. With "-n=5 file -x", parsing stops at "file" and rest_
// becomes "file", "-x".
Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument and stays in rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        // Steps over the "--" itself, so what follows lands in rest_ even when it starts with a
        // dash.
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Errorf("bad flag syntax: {}", s));
    }
    ++i;
    std::string value;
    bool has_value = false;
    // Splits at the first '=': "-a=b=c" gives "a" the value "b=c", and "-a=" gives it an empty
    // value rather than a missing one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested only after the lookup fails, so a registered "h" or "help" flag takes precedence.
      if (name == "help" || name == "h") {
        PrintUsage();
        return core::Fail(ErrHelp());
      }
      return Fail(Errorf("flag provided but not defined: -{}", name));
    }
    Flag& flag = it->second;
    // A boolean never takes the next argument: "-v false" sets v to true and parsing stops at
    // "false".
    if (flag.kind == Kind::kBool) {
      if (auto st = Set(name, flag, has_value ? value : "true"); !st) return st;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      // The next argument is taken even if it starts with a dash, so "-n -5" works.
      value = args[i++];
    }
    if (auto st = Set(name, flag, value); !st) return st;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace kelpo::core

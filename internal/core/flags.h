// FlagSet parses command-line flags: one or two leading dashes, the value joined by
// "=" or given as the next argument, booleans only as -name or -name=true|false,
// parsing stops at the first non-flag argument or after "--". On an error it prints
// the error and the usage text to its output; -h and -help print the usage alone.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace kelpo::core {

// ErrHelp is what Parse fails with on -h or -help: err.Is(ErrHelp()).
const Error& ErrHelp();

// ParseFloat reads a whole text as a decimal number ("0.5", "1", "2e-1"); anything
// else, "nan" and "inf" included, fails with "parse error", and a number outside
// [min, max] with "must be from MIN to MAX".
[[nodiscard]] Result<double> ParseFloat(std::string_view s, double min, double max);

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(output) {}

  // Each flag writes into *target when parsed; the value of *target at registration
  // is the default shown in the usage text.
  void String(const std::string& name, std::string* target, std::string usage);
  // A text flag holding a secret: the usage text says whether it has a default but
  // never shows it.
  void SecretString(const std::string& name, std::string* target, std::string usage);
  void Bool(const std::string& name, bool* target, std::string usage);
  void Duration(const std::string& name, core::Duration* target, std::string usage);
  // A decimal integer, with an optional sign.
  void Int64(const std::string& name, int64_t* target, std::string usage);
  // A decimal number from min to max, as ParseFloat reads it.
  void Float(const std::string& name, double* target, std::string usage, double min, double max);

  // Parse fails with the printed error; a help request fails with ErrHelp().
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  void PrintUsage() const;

  // FlagInfo describes one registered flag for documentation: its value's kind
  // ("string", "bool", "duration", "int", "float"), help text and default as text
  // (empty for a secret).
  struct FlagInfo {
    std::string Name;
    std::string Kind;
    std::string Usage;
    std::string Default;
    bool Secret = false;
  };
  // The registered flags, sorted by name.
  std::vector<FlagInfo> Flags() const;

 private:
  enum class Kind { kString, kBool, kDuration, kInt64, kFloat };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;
    bool secret = false;
    double min = 0;
    double max = 0;
  };
  static const char* kindWord(Kind kind);
  [[nodiscard]] Status Fail(Error e) const;
  [[nodiscard]] Status Set(const std::string& name, Flag& flag, const std::string& value) const;

  std::string name_;
  std::ostream& output_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace kelpo::core

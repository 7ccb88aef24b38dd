// Command-line flags: "-name" or "--name", values after "=" or as the next
// argument, booleans only with "=", parsing stops at the first non-flag or
// after "--"; "-h", "-help" and "--help" ask for the usage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace stw::flags {

inline constexpr Sentinel ErrHelp{"flag: help requested"};

// A flag's value. Set's error text becomes part of the parse error.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // What String() says for the type's zero value; a default that differs is
  // shown in the help.
  virtual std::string ZeroText() const { return ""; }
  // The placeholder shown when the help text marks none.
  virtual std::string_view KindName() const { return "value"; }
  virtual bool IsBool() const { return false; }
  // Text defaults are shown quoted.
  virtual bool IsText() const { return false; }
};

class FlagSet {
 public:
  // Parse errors are written to output (may be null to discard them).
  FlagSet(std::string name, std::ostream* output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);
  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  // A value owned by the caller; it must outlive the set.
  void Var(const std::string& name, FlagValue* value, std::string usage);

  // Called for -h/-help/--help and after a parse error has been reported.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void SetOutput(std::ostream* output) { output_ = output; }

  // ErrHelp when help was asked for; otherwise the parser's message, which
  // has already been written to the output, followed by the usage.
  Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Each flag, sorted by name: "  -name placeholder", then the help text on a
  // line of its own after four blanks and a tab, with a non-zero default.
  void PrintDefaults(std::ostream& out) const;
  bool HasFlags() const { return !flags_.empty(); }
  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    FlagValue* value;
    std::string usage;
    std::string def;
  };

  void Define(const std::string& name, FlagValue* value, std::string usage);
  Result<bool> ParseOne();
  Error Failf(std::string message);

  std::string name_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::map<std::string, Flag> flags_;  // sorted, as the help lists them
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> args_;
};

}  // namespace stw::flags

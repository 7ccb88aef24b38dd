// The built-in flag value kinds.
#pragma once

#include <cstdint>
#include <string>

#include "platform/flags/flags.h"

namespace stw::flags {

// Parses a whole number as a program's integer flags do: an optional sign, a
// base prefix (0x, 0o, 0b, or a leading 0 for octal) and "_" between digits
// after a prefix. Errors are "parse error" and "value out of range".
Result<int64_t> ParseInt(std::string_view text);

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *target_ ? "true" : "false"; }
  std::string ZeroText() const override { return "false"; }
  std::string_view KindName() const override { return ""; }
  bool IsBool() const override { return true; }

 private:
  bool* target_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* target) : target_(target) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*target_); }
  std::string ZeroText() const override { return "0"; }
  std::string_view KindName() const override { return "int"; }

 private:
  int64_t* target_;
};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Status Set(std::string_view text) override {
    *target_ = text;
    return Ok();
  }
  std::string String() const override { return *target_; }
  std::string_view KindName() const override { return "string"; }
  bool IsText() const override { return true; }

 private:
  std::string* target_;
};

}  // namespace stw::flags

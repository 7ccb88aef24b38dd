/*
 * Fills variables owned by the caller from command-line arguments and prints the help for them.
 * Each registration ends in Define, which records the value object and the text of its default.
 * Parse copies the arguments and lets ParseOne eat them from the front of args_, so whatever
 * remains there is what Args returns. An error ends the parse, but flags handled before it keep
 * their new values.
 */
#include "platform/flags/flags.h"

#include <fmt/format.h>

#include "platform/flags/values.h"
#include "platform/text/quote.h"

namespace stw::flags {
namespace {

// The placeholder is the first back-quoted word of the help text; the marks
// are dropped from the text. Without one the value's kind names it.
std::pair<std::string, std::string> UnquoteUsage(const FlagValue& value, const std::string& usage) {
  // "at most `N`" gives the placeholder "N" and the text "at most N". A single unmatched mark
  // leaves the text as it is.
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      const std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::string(value.KindName()), usage};
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. PrintDefaults replaces a newline with text that
  // itself starts with a newline, so resuming at pos would never end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream* output)
    : name_(std::move(name)), output_(output) {}

void FlagSet::Define(const std::string& name, FlagValue* value, std::string usage) {
  // The default is captured as text now, so the target must already hold it; later changes do not
  // alter the help. Defining a name again replaces its entry.
  flags_[name] = Flag{value, std::move(usage), value->String()};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  // Held by unique_ptr so that the raw pointer kept in flags_ stays valid when owned_ grows.
  owned_.push_back(std::make_unique<BoolValue>(target));
  Define(name, owned_.back().get(), std::move(usage));
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  owned_.push_back(std::make_unique<IntValue>(target));
  Define(name, owned_.back().get(), std::move(usage));
}

void FlagSet::String(const std::string& name, std::string* target, std::string def,
                     std::string usage) {
  *target = std::move(def);
  owned_.push_back(std::make_unique<StringValue>(target));
  Define(name, owned_.back().get(), std::move(usage));
}

void FlagSet::Var(const std::string& name, FlagValue* value, std::string usage) {
  Define(name, value, std::move(usage));
}

Error FlagSet::Failf(std::string message) {
  if (output_ != nullptr) *output_ << message << '\n';
  if (usage_) usage_();
  return Error::New(std::move(message));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  for (;;) {
    // True means one flag was consumed, false that the flags have ended; an error leaves the loop
    // at once.
    STW_ASSIGN_OR_RETURN(const bool parsed, ParseOne());
    if (!parsed) return Ok();
  }
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" counts as an ordinary argument and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    // "--" is removed before stopping, so it does not show up in Args.
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf(fmt::format("bad flag syntax: {}", s)));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "store=a=b" sets store to "a=b".
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked after the lookup, so a program may define its own "h" or "help". Failf is bypassed
    // because asking for help prints no error message.
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      return Fail(Error(ErrHelp));
    }
    return Fail(Failf(fmt::format("flag provided but not defined: -{}", name)));
  }
  FlagValue& flag = *it->second.value;
  // A boolean never takes the next argument: "--force false" sets true and leaves "false" behind.
  if (flag.IsBool()) {
    if (auto set = flag.Set(has_value ? value : "true"); !set) {
      return Fail(Failf(fmt::format("invalid boolean value {} for -{}: {}", text::Quote(value),
                                    name, set.error().Message())));
    }
    return true;
  }
  // The next argument is taken even if it looks like a flag. has_value, not an empty value, tells
  // a missing argument from "--store=".
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) return Fail(Failf(fmt::format("flag needs an argument: -{}", name)));
  if (auto set = flag.Set(value); !set) {
    return Fail(Failf(fmt::format("invalid value {} for flag -{}: {}", text::Quote(value), name,
                                  set.error().Message())));
  }
  return true;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, flag] : flags_) {
    auto [placeholder, usage] = UnquoteUsage(*flag.value, flag.usage);
    std::string line = "  -" + name;
    if (!placeholder.empty()) line += " " + placeholder;
    line += "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (flag.def != flag.value->ZeroText()) {
      line += flag.value->IsText() ? fmt::format(" (default {})", text::Quote(flag.def))
                                   : fmt::format(" (default {})", flag.def);
    }
    out << line << '\n';
  }
}

}  // namespace stw::flags

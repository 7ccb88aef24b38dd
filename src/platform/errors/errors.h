// Error values that wrap their causes, so callers test conditions by identity
// (sentinels) or by type (payloads) through any number of wrapping layers.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace stw {

// A compile-time error identity. Two sentinels are the same condition only
// when they are the same object; their texts are for people.
class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view message) : message_(message) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  constexpr std::string_view Message() const { return message_; }

 private:
  std::string_view message_;
};

// Base of typed error payloads (a git failure, an API answer). A payload may
// declare that it stands for a sentinel, so Is() finds it as that condition.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual bool Is(const Sentinel& /*sentinel*/) const { return false; }
};

// A cheap-to-copy handle to an immutable error node. A default-constructed
// Error is "no error" and converts to false.
class Error {
 public:
  Error() = default;
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  // A new error with its own text that wraps the given causes.
  static Error New(std::string message, std::vector<Error> causes = {});
  // An error carrying a typed payload, found later with As<T>().
  static Error WithPayload(std::shared_ptr<const ErrorPayload> payload, std::string message,
                           std::vector<Error> causes = {});

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& Message() const;
  // The errors this one wraps (none, one, or several for a join).
  const std::vector<Error>& Causes() const;
  const Sentinel* SentinelIdentity() const;
  const ErrorPayload* Payload() const;

  // Whether two handles name the same error node.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Whether err, or anything it wraps, is the sentinel (or a payload that
// stands for it).
bool Is(const Error& err, const Sentinel& sentinel);
// Whether err, or anything it wraps, is the very error target.
bool Is(const Error& err, const Error& target);

// The first payload of type T found in err's cause tree, depth first.
template <typename T>
const T* As(const Error& err) {
  static_assert(std::is_base_of_v<ErrorPayload, T>);
  if (!err) return nullptr;
  if (const auto* p = dynamic_cast<const T*>(err.Payload())) return p;
  for (const auto& cause : err.Causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// All non-empty errors as one, their messages on separate lines; no error
// when there is none.
Error Join(std::vector<Error> errors);

namespace errors_internal {
inline void Collect(std::vector<Error>& /*causes*/) {}
template <typename T, typename... Rest>
void Collect(std::vector<Error>& causes, const T& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (first) causes.push_back(first);
  } else if constexpr (std::is_same_v<std::decay_t<T>, Sentinel>) {
    causes.emplace_back(first);
  }
  Collect(causes, rest...);
}
}  // namespace errors_internal

// Formats a message; every Error or Sentinel argument is wrapped, so it stays
// testable with Is/As. Pass err.Message() to show an error without wrapping.
template <typename... Args>
Error Errorf(fmt::format_string<const Args&...> format, const Args&... args) {
  std::vector<Error> causes;
  errors_internal::Collect(causes, args...);
  return Error::New(fmt::format(format, args...), std::move(causes));
}

// Operations that can fail return Result<T>, or Status when they have no
// value. Both must be used: dropping one is a compile error (the build turns
// -Wunused-result into an error), so a failure is never lost quietly; a
// caller that means to ignore one says so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  // NOLINTNEXTLINE(google-explicit-constructor): a plain expected converts
  Result(Base value) : Base(std::move(value)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The error of a Status, or no error.
inline Error ErrorOf(const Status& status) { return status ? Error() : status.error(); }

}  // namespace stw

template <>
struct fmt::formatter<stw::Error> : fmt::formatter<std::string_view> {
  auto format(const stw::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err ? std::string_view(err.Message()) : "<nil>",
                                                    ctx);
  }
};

template <>
struct fmt::formatter<stw::Sentinel> : fmt::formatter<std::string_view> {
  auto format(const stw::Sentinel& sentinel, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sentinel.Message(), ctx);
  }
};

#define STW_CONCAT_INNER_(a, b) a##b
#define STW_CONCAT_(a, b) STW_CONCAT_INNER_(a, b)

// Returns the error of a failed Status or Result from the enclosing function.
#define STW_TRY(expr)                                                  \
  do {                                                                 \
    auto&& stw_try_result_ = (expr);                                   \
    if (!stw_try_result_) return ::stw::Fail(stw_try_result_.error()); \
  } while (false)

// The same, with the error wrapped first: the message is format (a string
// literal) with its arguments, ": " and the error's message.
#define STW_TRY_WRAP(expr, format, ...)                                                      \
  do {                                                                                       \
    auto&& stw_try_result_ = (expr);                                                         \
    if (!stw_try_result_)                                                                    \
      return ::stw::Fail(                                                                    \
          ::stw::Errorf(format ": {}" __VA_OPT__(, ) __VA_ARGS__, stw_try_result_.error())); \
  } while (false)

// Declares or assigns lhs from a Result, returning its error when it failed.
#define STW_ASSIGN_OR_RETURN(lhs, expr) \
  STW_ASSIGN_OR_RETURN_IMPL_(STW_CONCAT_(stw_result_, __LINE__), lhs, expr)
// lhs may be a declaration, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define STW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                    \
  if (!tmp) return ::stw::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)

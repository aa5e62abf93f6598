// Errors as values: one line of lower-case text, an optional cause and an optional kind.
// Wrapping puts context in front of the cause's text and keeps the cause reachable, so a
// caller can ask Is(kind) anywhere along the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ostvald::base {

// A kind callers match on. Kinds are compared by identity, so each layer declares the kinds
// that belong to it next to the code that makes them (`inline constexpr ErrorKind kX{"x"};`)
// and base holds only the general ones below.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  std::string_view name() const { return name_; }
  friend bool operator==(const ErrorKind& a, const ErrorKind& b) { return &a == &b; }

  static const ErrorKind kNone;              // a plain message
  static const ErrorKind kEndOfInput;        // a source ended cleanly where a new item could start
  static const ErrorKind kUnexpectedEnd;     // a source ended inside an item
  static const ErrorKind kClosedPipe;        // the other side closed the byte source
  static const ErrorKind kDeadConnection;    // a stream is finished or broken
  static const ErrorKind kNotFound;          // a file, row or credential that does not exist
  static const ErrorKind kCancelled;         // the cancellation context was cancelled
  static const ErrorKind kDeadlineExceeded;  // the cancellation context's deadline passed

 private:
  std::string_view name_;
};

inline constexpr ErrorKind ErrorKind::kNone{"none"};
inline constexpr ErrorKind ErrorKind::kEndOfInput{"end of input"};
inline constexpr ErrorKind ErrorKind::kUnexpectedEnd{"unexpected end of input"};
inline constexpr ErrorKind ErrorKind::kClosedPipe{"closed pipe"};
inline constexpr ErrorKind ErrorKind::kDeadConnection{"dead connection"};
inline constexpr ErrorKind ErrorKind::kNotFound{"not found"};
inline constexpr ErrorKind ErrorKind::kCancelled{"cancelled"};
inline constexpr ErrorKind ErrorKind::kDeadlineExceeded{"deadline exceeded"};

class Error {
 public:
  explicit Error(std::string text, const ErrorKind& kind = ErrorKind::kNone)
      : text_(std::move(text)), kind_(&kind) {}
  // An error with a number callers branch on (an HTTP status, a system error code).
  Error(std::string text, const ErrorKind& kind, int code)
      : text_(std::move(text)), kind_(&kind), code_(code) {}

  // "context: <cause text>"; the cause stays reachable for Is().
  static Error Wrap(std::string_view context, Error cause);
  // A marker around a cause that keeps the cause's text unchanged (the "dead connection"
  // error reads exactly like what it wraps).
  static Error Mark(const ErrorKind& kind, Error cause);

  const std::string& text() const { return text_; }
  const ErrorKind& kind() const { return *kind_; }
  int code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the kind.
  bool Is(const ErrorKind& kind) const;
  // The first error along the chain (this one included) with the kind, or nullptr.
  const Error* Find(const ErrorKind& kind) const;

 private:
  std::string text_;
  const ErrorKind* kind_ = &ErrorKind::kNone;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, const ErrorKind& kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> WrapFail(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}

inline Status Ok() { return {}; }

}  // namespace ostvald::base

template <>
struct fmt::formatter<ostvald::base::Error> : fmt::formatter<std::string_view> {
  auto format(const ostvald::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

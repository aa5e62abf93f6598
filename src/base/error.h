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

// Kinds that callers match on. Kind::kNone marks a plain message.
enum class ErrorKind {
  kNone,
  kEndOfInput,          // a source ended cleanly where a new item could start
  kUnexpectedEnd,       // a source ended inside an item
  kClosedPipe,          // the other side closed the byte source
  kDeadConnection,      // an SFS stream is finished or broken
  kNotFound,            // a file, row or credential that does not exist
  kCancelled,           // the cancellation context was cancelled
  kDeadlineExceeded,    // the cancellation context's deadline passed
  kHelpRequested,       // -h / -help on a command line
  kServiceRefused,      // the web service answered with a refusal; code() is the HTTP status
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kNone)
      : text_(std::move(text)), kind_(kind) {}
  // An error with a number callers branch on (an HTTP status, a system error code).
  Error(std::string text, ErrorKind kind, int code)
      : text_(std::move(text)), kind_(kind), code_(code) {}

  // "context: <cause text>"; the cause stays reachable for Is().
  static Error Wrap(std::string_view context, Error cause);
  // A marker around a cause that keeps the cause's text unchanged (the "dead connection"
  // error reads exactly like what it wraps).
  static Error Mark(ErrorKind kind, Error cause);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  // The first error along the chain (this one included) with the kind, or nullptr.
  const Error* Find(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kNone;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kNone) {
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

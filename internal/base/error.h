// Error: the result of an operation that can fail, returned as a value.
//
// An Error is either empty (success) or holds the kind and the text of the failure; code tells
// failures apart by their kind, never by their text. It is a plain value:
// copy it, store it, compare it; any thread may use its own copy. Errors are returned across
// components, never thrown; the exceptions that the language itself raises (an allocation
// failure) are stopped at thread boundaries, with CurrentExceptionText for the log line.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tolvane {

// What kind of failure an Error is.
enum class ErrorKind {
  kNone,      // success
  kOther,     // anything not named below
  kClosed,    // the peer or the connection closed (a close error carries its code)
  kTimeout,   // a deadline or a progress limit passed
  kLimit,     // a size or count limit was exceeded
  kNoMemory,  // an allocation failed
  kProtocol,  // the peer broke the protocol
  kIO,        // a system call failed
};

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  // A failure with the given text.
  static Error New(std::string text) { return Error(ErrorKind::kOther, std::move(text)); }
  static Error New(ErrorKind kind, std::string text) { return Error(kind, std::move(text)); }

  bool ok() const { return kind_ == ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, std::string text)
      : text_(std::move(text)), kind_(kind == ErrorKind::kNone ? ErrorKind::kOther : kind) {}
  std::string text_;
  ErrorKind kind_ = ErrorKind::kNone;
};

// An OS error text: "<what>: <strerror(err)>".
std::string ErrnoText(std::string_view what, int err);

// Inside a catch block: the text of the exception being handled (what() of a std::exception,
// "std::bad_alloc" for an allocation failure), or "unknown exception". Allocates nothing; the
// text lives as long as the handler runs.
const char* CurrentExceptionText() noexcept;

}  // namespace tolvane

// Error: the result of an operation that can fail, returned as a value.
//
// An Error is either empty (success) or holds the text of the failure. It is a plain value:
// copy it, store it, compare it; any thread may use its own copy. Errors are returned across
// components, never thrown; the exceptions that the language itself raises (an allocation
// failure) are stopped at thread boundaries, with CurrentExceptionText for the log line.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tolvane {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  // A failure with the given text.
  static Error New(std::string text) { return Error(std::move(text), true); }

  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(std::string text, bool failed) : text_(std::move(text)), failed_(failed) {}
  std::string text_;
  bool failed_ = false;
};

// An OS error text: "<what>: <strerror(err)>".
std::string ErrnoText(std::string_view what, int err);

// Inside a catch block: the text of the exception being handled (what() of a std::exception,
// "std::bad_alloc" for an allocation failure), or "unknown exception". Allocates nothing; the
// text lives as long as the handler runs.
const char* CurrentExceptionText() noexcept;

}  // namespace tolvane

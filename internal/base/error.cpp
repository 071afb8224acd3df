#include "internal/base/error.h"

#include <cstring>
#include <exception>

namespace tolvane {

std::string ErrnoText(std::string_view what, int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string out(what);
  out += ": ";
  out += msg;
  return out;
}

const char* CurrentExceptionText() noexcept {
  try {
    std::exception_ptr current = std::current_exception();
    if (current) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace tolvane

#include "internal/sync/thread.h"

#include <cxxabi.h>

#include "internal/base/error.h"
#include "internal/log/log.h"

namespace tolvane::sync {

bool RunCatching(const char* what, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation unwinds through here and must go on
  } catch (...) {
    TOLVANE_LOG("[relay] %s stopped by an exception: %s", what, CurrentExceptionText());
    return false;
  }
}

}  // namespace tolvane::sync

// RunCatching: one unit of a long-lived thread's work, with an exception that leaves it stopped
// there. The event loops run each timer, posted task and connection event through it, so that
// one failed unit costs only itself and the loop goes on. Any thread.
#pragma once

#include <functional>

namespace tolvane::sync {

// Runs `fn`; an exception that leaves it is logged as "[relay] <what> stopped by an exception:
// <text>" and swallowed. True when `fn` returned normally.
bool RunCatching(const char* what, const std::function<void()>& fn);

}  // namespace tolvane::sync

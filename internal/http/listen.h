// The TCP listener behind Server::Listen: parses a "host:port" text, resolves the host and
// binds a listening socket. Any thread.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace tolvane::http {

// Splits "host:port", "[v6]:port" or ":port" into host and port text; false with a reason
// ("missing port in address", "too many colons in address", ...) otherwise.
bool SplitHostPort(std::string_view addr, std::string_view* host, std::string_view* port,
                   const char** reason);

// Binds a non-blocking listening socket (SO_REUSEADDR on) for `addr` into *out.
Error ListenTcp(std::string_view addr, UniqueFd* out);

}  // namespace tolvane::http

// ServerForTests: the relay's Server with its steps apart, for the relay's own tests: listen
// (so that the bound port of "host:0" is known), serve on a thread of the test's, and stop.
// The process itself only ever calls Run, which takes the same steps but the last.
//
// Build one on the test's main thread; Shutdown may come from any thread, the others from the
// thread that built it.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/relay/server/server.h"

namespace tolvane::relay {

class ServerForTests : public Server {
 public:
  // Listens on the address, without the log lines of Run.
  virtual Error Listen() = 0;
  // The bound port, once listening.
  virtual int Port() const = 0;
  // Serves until Shutdown or a failure to accept.
  virtual Error Serve() = 0;
  // Stops accepting; Serve returns.
  virtual void Shutdown() = 0;
};

std::unique_ptr<ServerForTests> NewServerForTests(std::string addr, ServerOptions options = {});

}  // namespace tolvane::relay

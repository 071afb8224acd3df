// The bridge process: reads the settings, starts the logger, drops the group key from its own
// environment (so that the usbip commands it runs do not inherit it), and runs the bridge on
// the main thread until it stops.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/tolvane-bridge/settings.h"
#include "internal/bridge/bridge.h"
#include "internal/log/log.h"

int main(int argc, char** argv) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  auto read_file = [](const std::string& path, std::string* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
  };
  tolvane::cmd::BridgeOutcome outcome = tolvane::cmd::ReadBridgeSettings(
      std::vector<std::string>(argv, argv + argc),
      [](const char* name) { return std::getenv(name); }, read_file, host);
  if (!outcome.run) return outcome.exit_status;
  unsetenv("TOLVANE_KEY");
  if (!outcome.allow_group.empty()) {
    group* g = getgrnam(outcome.allow_group.c_str());
    if (g == nullptr) {
      std::fprintf(stderr, "%s: no such group \"%s\" (-allow-group)\n", argv[0],
                   outcome.allow_group.c_str());
      return 2;
    }
    outcome.options.use.allow_gid = g->gr_gid;
  }
  // A relay or local socket closing under a write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  tolvane::log::Logger logger;
  tolvane::log::Install(&logger);
  const int status = tolvane::bridge::Run(outcome.options);
  logger.Flush();
  tolvane::log::Install(nullptr);
  return status;
}

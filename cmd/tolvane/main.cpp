// The relay process: reads the settings, raises its open-file limit, starts the logger, logs the
// banner, builds the relay and serves on the main thread until listening fails, then logs the
// error, writes out what the logger holds and exits with status 1.
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/tolvane/limits.h"
#include "cmd/tolvane/settings.h"
#include "internal/base/error.h"
#include "internal/log/log.h"
#include "internal/relay/server/relay.h"

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more are always mapped on their own and unmapped when freed. Left to
  // itself glibc raises this threshold to the size of the first such block freed, after which
  // large blocks (a client's registration fields, a long message being decoded) come from the
  // per-thread arenas, where what they leave when freed stays resident.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A few arenas for all threads (the loops, the logger, the metrics listener), not one for each
  // of up to 8 per core: the data path does not allocate, and every arena keeps pages of its own
  // (and the holes that freed blocks leave) for good. An operator's MALLOC_ARENA_MAX (one arena
  // under an address-space limit) is left to stand.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
  tolvane::cmd::SettingsOutcome outcome =
      tolvane::cmd::ReadSettings(std::vector<std::string>(argv, argv + argc),
                                 [](const char* name) { return std::getenv(name); });
  if (!outcome.run) return outcome.exit_status;
  const std::string listen_addr = outcome.settings.ListenAddr();
  // Every client costs a descriptor: take all the system allows.
  tolvane::cmd::RaiseOpenFileLimit();
  // Before the first thread: the table grown later would stall accepts as clients come.
  tolvane::cmd::ReserveDescriptorTable();

  // Lines go to standard error through a thread of their own, so that a slow reader of the log
  // holds up no connection. The logger lives as long as the process; it is never uninstalled.
  tolvane::log::Logger logger;
  tolvane::log::Install(&logger);

  TOLVANE_LOG("Tolvane Server starting on %s", listen_addr.c_str());
  if (!outcome.ignored.empty()) {
    TOLVANE_LOG("[relay] ignoring arguments: %s",
                tolvane::cmd::DescribeIgnored(outcome.ignored).c_str());
  }
  tolvane::relay::RelayOptions options;
  options.metrics_addr = outcome.settings.metrics_addr;
  options.memory_budget = static_cast<size_t>(outcome.settings.memory_budget);
  tolvane::relay::Relay relay(listen_addr, std::move(options));
  tolvane::Error err = relay.Run();
  TOLVANE_LOG("server error: %s", err.text().c_str());
  // The event loops may still be serving connections: leave without running destructors, once
  // the queued lines are out.
  logger.Flush();
  std::_Exit(1);
}

// Settings of the relay process: the listen port and address, read once at start-up from the
// command line and then the environment, which overrides it.
//
// Options "-port" (default 8443, "listen port") and "-addr" (default "0.0.0.0", "listen
// address"). RELAY_PORT, when set and not empty, is scanned by ScanRelayPort and replaces the
// port when good; a bad value is ignored without a word. RELAY_ADDR, when set and not empty,
// replaces the address. The listen address is the address, ":" and the port in decimal, with
// nothing added or checked (no brackets, no range test). Option "-metrics-addr" (default
// empty: no metrics listener) names the metrics listener's "host:port"; RELAY_METRICS_ADDR,
// when set and not empty, replaces it. RELAY_MEMORY_BUDGET, when set and not empty, fixes the
// memory budget (ScanSize); a bad value is ignored without a word, and without it the budget
// follows the memory the process may use.
//
// Option parsing stops at "--" or at the first argument that is not an option; the arguments
// left after it are ignored, and start-up names them in one log line (DescribeIgnored).
//
// Everything here runs on the main thread before any other thread exists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::cmd {

struct Settings {
  int64_t port = 8443;
  std::string addr = "0.0.0.0";
  std::string metrics_addr;    // empty: no metrics listener
  uint64_t memory_budget = 0;  // bytes; 0: a quarter of the memory the process may use

  // addr + ":" + port in decimal.
  std::string ListenAddr() const;
};

// Scans `value` as a decimal integer: leading blanks (space, tab and the other white-space
// characters that do not break a line) are skipped, a line break among them (LF, CR, VT, FF,
// U+0085, U+2028, U+2029) makes the value bad; then an optional "+" or "-" and one or more
// decimal digits, as many as follow; whatever follows the digits is ignored. The number must
// fit a signed 64-bit integer. Sets `*port` and returns true when the value is good; leaves it
// alone and returns false otherwise.
bool ScanRelayPort(std::string_view value, int64_t* port);

// Scans `value` as a size in bytes: decimal digits, then optionally one of the suffixes K, M
// and G (KiB, MiB, GiB; either letter case), and nothing else. Sets `*bytes` and returns true
// when the value is good and above 0; leaves it alone and returns false otherwise.
bool ScanSize(std::string_view value, uint64_t* bytes);

// Looks up an environment variable: its value, or nullptr when it is not set.
using Getenv = std::function<const char*(const char*)>;

struct SettingsOutcome {
  // False when the process must end now with `exit_status` (the usage text was asked for, or
  // the command line was bad; the option parser has printed what it had to).
  bool run = true;
  int exit_status = 0;
  Settings settings;
  // The arguments after the options, which the relay does not use.
  std::vector<std::string> ignored;
};

// The ignored arguments for the log, separated by single spaces: each one escaped as
// log::Escape does, and written in double quotes (with '"' as '\"') when it is empty or its
// escaped form holds a space or a double quote (as a value cut short does), so that every
// argument can be told apart.
std::string DescribeIgnored(const std::vector<std::string>& args);

// Reads the settings from `argv` (argv[0] is the invocation name shown in the usage text) and
// the environment. Parser output goes to `output`, by default standard error.
SettingsOutcome ReadSettings(const std::vector<std::string>& argv, const Getenv& getenv,
                             std::function<void(std::string_view)> output = {});

}  // namespace tolvane::cmd

// Settings of the bridge process, read once at start-up on the main thread from the command
// line and the environment: `tolvane-bridge share|use [options]`.
//
// Options take one or two dashes and their value after "=" or as the next argument. Each one
// can also come from an environment variable, which the command line overrides:
//   both modes   -relay URL (TOLVANE_RELAY, required), -name NAME (TOLVANE_NAME; default the
//                host name), -id ID (TOLVANE_ID; default DefaultClientId from /etc/machine-id),
//                -key-file FILE (TOLVANE_KEY_FILE), -ca FILE (TOLVANE_CA)
//   share        -usbipd HOST:PORT (TOLVANE_USBIPD; default 127.0.0.1:3240),
//                -only BUSID,... (TOLVANE_ONLY; default every device usbipd exports)
//   use          -listen HOST:PORT (TOLVANE_LISTEN; default 127.0.0.1:3240),
//                -attach BUSID,... (TOLVANE_ATTACH), -allow-group GROUP (TOLVANE_ALLOW_GROUP),
//                -usbip-command PROGRAM (TOLVANE_USBIP_COMMAND; default "usbip")
// The group key is read from the key file when one is named, else from TOLVANE_KEY; it can not
// be given on the command line. Trailing line breaks and blanks of a key file are dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bridge/bridge.h"

namespace tolvane::cmd {

// Looks up an environment variable: its value, or nullptr when it is not set.
using Getenv = std::function<const char*(const char*)>;
// Reads a whole file: false (with *error set) when it cannot be read.
using ReadFile = std::function<bool(const std::string& path, std::string* out, std::string* error)>;

struct BridgeOutcome {
  // False when the process must end now with `exit_status` (usage asked for: 0; a bad command
  // line or setting: 2, after a message on `output`).
  bool run = true;
  int exit_status = 0;
  bridge::BridgeOptions options;
  std::string allow_group;  // use mode: the group name, for main to look up
};

// Splits "HOST:PORT" or "[IPV6]:PORT"; the port must be a decimal number up to 65535 (0 only
// when `zero_port` is allowed).
bool SplitHostPort(std::string_view text, bool zero_port, std::string* host, std::string* port);

// `argv[0]` is the program; `hostname` is the default name.
BridgeOutcome ReadBridgeSettings(const std::vector<std::string>& argv, const Getenv& getenv,
                                 const ReadFile& read_file, const std::string& hostname,
                                 std::function<void(std::string_view)> output = {});

}  // namespace tolvane::cmd

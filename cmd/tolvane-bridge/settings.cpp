/*
 * Turns the argument vector and environment into a BridgeOutcome, reaching variables and files
 * only through the callbacks passed in. The mode word is settled first because it decides which
 * flags get registered; after parsing, values are checked and copied into the options one by one,
 * and the first bad one ends the run. Environment values enter as flag defaults, so the command
 * line overrides them without a merge step. A refused outcome may be partly filled, so callers
 * must test `run` before using the options.
 */
#include "cmd/tolvane-bridge/settings.h"

#include <cstdint>
#include <cstdio>

#include "internal/bridge/naming.h"
#include "internal/flag/flag.h"

namespace tolvane::cmd {
namespace {

// Blanks are cut only at the ends of an item, empty items vanish, and the set sorts and merges
// duplicates: "2-1, 1-1,,2-1" gives {"1-1", "2-1"}.
std::set<std::string> SplitList(std::string_view text) {
  std::set<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace(item);
    // The last item has no comma after it. Without this break, npos + 1 would wrap to 0, remove
    // nothing and loop forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Cuts the end only, so leading blanks stay part of a key. Text made up wholly of blanks becomes
// empty, which the callers test for.
std::string Trimmed(std::string s) {
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.pop_back();
  }
  return s;
}

}  // namespace

// Writes *host and *port only once every check has passed, so on false both keep their old values.
// The port is rebuilt from its number, which drops leading zeros: "h:0080" yields "80".
bool SplitHostPort(std::string_view text, bool zero_port, std::string* host, std::string* port) {
  std::string_view h, p;
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:3241" the "]:" is found at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:80" into "::1" and "80"; the colon left in the host
    // then gets it refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  }
  // The limit of five characters keeps n at 99999 or less, so the sum below cannot overflow before
  // the range check.
  if (h.empty() || p.empty() || p.size() > 5) return false;
  uint32_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535 || (n == 0 && !zero_port)) return false;
  *host = std::string(h);
  *port = std::to_string(n);
  return true;
}

BridgeOutcome ReadBridgeSettings(const std::vector<std::string>& argv, const Getenv& getenv,
                                 const ReadFile& read_file, const std::string& hostname,
                                 std::function<void(std::string_view)> output) {
  if (!output) output = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  BridgeOutcome outcome;
  const std::string program = argv.empty() ? "tolvane-bridge" : argv[0];
  const std::string usage = "Usage: " + program + " share|use [options]; " + program +
                            " share -h or use -h lists the options\n";
  // Reports the problem, marks the outcome as refused with status 2 and returns a copy, so a
  // caller can simply write `return fail(...)`.
  auto fail = [&](const std::string& message) {
    output(program + ": " + message + "\n");
    outcome.run = false;
    outcome.exit_status = 2;
    return outcome;
  };
  if (argv.size() < 2 || (argv[1] != "share" && argv[1] != "use")) {
    // Covers help asked for in place of a mode. After a valid mode, -h goes to the flag parser
    // instead, which can list that mode's options.
    const bool help = argv.size() >= 2 && (argv[1] == "-h" || argv[1] == "-help" ||
                                           argv[1] == "--help" || argv[1] == "--h");
    output(usage);
    outcome.run = false;
    outcome.exit_status = help ? 0 : 2;
    return outcome;
  }
  const std::string mode = argv[1];
  const bool share = mode == "share";
  // A variable set to the empty string counts as unset, so TOLVANE_LISTEN="" still gives the
  // built-in address.
  auto env = [&](const char* name, const char* fallback) {
    const char* v = getenv(name);
    return std::string(v != nullptr && *v != '\0' ? v : fallback);
  };

  // The pointers returned by String hold the defaults until Parse runs, so they are read only
  // after it.
  flag::FlagSet flags(program + " " + mode);
  flags.SetOutput(output);
  std::string* relay = flags.String("relay", env("TOLVANE_RELAY", ""),
                                    "relay URL, ws://HOST:PORT or wss://HOST (env TOLVANE_RELAY)");
  std::string* name = flags.String("name", env("TOLVANE_NAME", hostname.c_str()),
                                   "display name (env TOLVANE_NAME)");
  std::string* id =
      flags.String("id", env("TOLVANE_ID", ""),
                   "client id (env TOLVANE_ID; default derived from /etc/machine-id and the mode)");
  std::string* key_file = flags.String(
      "key-file", env("TOLVANE_KEY_FILE", ""),
      "file holding the group key (env TOLVANE_KEY_FILE; else the key is taken from TOLVANE_KEY)");
  std::string* ca = flags.String(
      "ca", env("TOLVANE_CA", ""),
      "CA certificates (PEM) to verify a wss:// relay with (env TOLVANE_CA; default the system's)");
  // The pointers of the other mode stay null and may be dereferenced only under the same `share`
  // test. Leaving those flags unregistered is also what makes Parse refuse them, as with -listen
  // in share mode.
  std::string *usbipd = nullptr, *only = nullptr, *listen = nullptr, *attach = nullptr,
              *allow_group = nullptr, *usbip_command = nullptr;
  if (share) {
    usbipd = flags.String("usbipd", env("TOLVANE_USBIPD", "127.0.0.1:3240"),
                          "usbipd's address, HOST:PORT (env TOLVANE_USBIPD)");
    only = flags.String("only", env("TOLVANE_ONLY", ""),
                        "share only these busids, comma-separated (env TOLVANE_ONLY; default all)");
  } else {
    listen = flags.String("listen", env("TOLVANE_LISTEN", "127.0.0.1:3240"),
                          "USB/IP listen address, HOST:PORT (env TOLVANE_LISTEN)");
    attach = flags.String(
        "attach", env("TOLVANE_ATTACH", ""),
        "run usbip attach for these busids (remote or local), comma-separated, after every "
        "(re)connect (env TOLVANE_ATTACH)");
    allow_group =
        flags.String("allow-group", env("TOLVANE_ALLOW_GROUP", ""),
                     "members of this group may import besides root (env TOLVANE_ALLOW_GROUP)");
    usbip_command = flags.String("usbip-command", env("TOLVANE_USBIP_COMMAND", "usbip"),
                                 "the usbip program -attach runs (env TOLVANE_USBIP_COMMAND)");
  }
  // At least two arguments were checked for above, so begin() + 2 is in range; with no options the
  // list is simply empty.
  const std::vector<std::string> args(argv.begin() + 2, argv.end());
  flag::ParseOutcome parsed = flags.Parse(args);
  // No message is added here, because the flag set already prints to `output`. Asking for help
  // also ends here, with the parser's own status.
  if (parsed.kind != flag::ParseKind::kOk) {
    outcome.run = false;
    outcome.exit_status = parsed.ExitStatus();
    return outcome;
  }
  if (!flags.Args().empty()) return fail("unexpected argument \"" + flags.Args()[0] + "\"");

  bridge::BridgeOptions& o = outcome.options;
  o.mode = mode;
  if (relay->empty()) return fail("-relay URL is required (or TOLVANE_RELAY)");
  Error err = bridge::ParseRelayUrl(*relay, &o.relay.url);
  if (!err.ok()) return fail(err.text());
  o.relay.ca_file = *ca;

  std::string key;
  // A named key file wins even when TOLVANE_KEY is set, and a failed read does not fall back to
  // the variable. Only file text is trimmed; the variable's value is hashed as it stands.
  if (!key_file->empty()) {
    std::string error;
    if (!read_file(*key_file, &key, &error)) return fail("key file: " + error);
    key = Trimmed(std::move(key));
    if (key.empty()) return fail("key file " + *key_file + " is empty");
  } else {
    const char* k = getenv("TOLVANE_KEY");
    if (k == nullptr || *k == '\0') {
      return fail("no group key: set TOLVANE_KEY or give -key-file FILE");
    }
    key = k;
  }
  o.hash = bridge::GroupHash(key);

  o.client_id = *id;
  if (o.client_id.empty()) {
    std::string machine_id, error;
    // A file holding only blanks is treated like one that cannot be read. The line break must go
    // before the id is derived, or it would become part of the input.
    if (!read_file("/etc/machine-id", &machine_id, &error) || Trimmed(machine_id).empty()) {
      return fail("no client id: /etc/machine-id is not readable (" + error + "); give -id ID");
    }
    o.client_id = bridge::DefaultClientId(mode, Trimmed(machine_id));
  }
  o.name = *name;

  if (share) {
    // Port 0 is refused here, since this is an address to connect to. The listen address below
    // allows it, where it lets the system choose a port.
    if (!SplitHostPort(*usbipd, false, &o.share.usbipd_host, &o.share.usbipd_port)) {
      return fail("bad -usbipd \"" + *usbipd + "\": want HOST:PORT");
    }
    o.share.only = SplitList(*only);
    // The set is sorted, so with several bad busids the message names the first in sort order, not
    // the first typed.
    for (const std::string& b : o.share.only) {
      if (!usbip::ValidBusid(b)) return fail("bad busid \"" + b + "\" in -only");
    }
  } else {
    if (!SplitHostPort(*listen, true, &o.use.listen_host, &o.use.listen_port)) {
      return fail("bad -listen \"" + *listen + "\": want HOST:PORT");
    }
    o.use.attach = SplitList(*attach);
    for (const std::string& b : o.use.attach) {
      if (!usbip::ValidBusid(b)) return fail("bad busid \"" + b + "\" in -attach");
    }
    o.use.usbip_command = *usbip_command;
    // The name is stored twice: main looks up the copy in the outcome and puts the group's id into
    // the options, which carry the name as well.
    outcome.allow_group = *allow_group;
    o.use.allow_group = *allow_group;
  }
  return outcome;
}

}  // namespace tolvane::cmd

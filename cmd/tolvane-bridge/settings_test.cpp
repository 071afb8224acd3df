/*
 * Runs ReadBridgeSettings entirely in memory: Env stands in for the environment, the file system
 * and the error stream, and the tests compare the outcome and the printed text. One test covers
 * defaults and ways of writing options, one the precedence of command line over environment, and
 * one the refusals with their exit status. SplitHostPort and the list splitting are checked only
 * through the options that use them.
 */
#include "cmd/tolvane-bridge/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/bridge/naming.h"

namespace tolvane::cmd {
namespace {

// Starts with a machine id, so a client id can be derived, but with no key; a test that expects
// success must supply one.
struct Env {
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> files = {{"/etc/machine-id", "4c4c4544004a\n"}};
  std::string output;

  // Puts the program name in front, so tests list only what follows it. Output is cleared on each
  // call, while `vars` and `files` carry over to the next.
  BridgeOutcome Read(std::vector<std::string> args) {
    args.insert(args.begin(), "tolvane-bridge");
    output.clear();
    return ReadBridgeSettings(
        args,
        [this](const char* name) -> const char* {
          // The returned pointer refers to the string inside the map, so `vars` must not change
          // while the settings are being read.
          auto it = vars.find(name);
          return it == vars.end() ? nullptr : it->second.c_str();
        },
        [this](const std::string& path, std::string* out, std::string* error) {
          auto it = files.find(path);
          if (it == files.end()) {
            *error = path + ": No such file or directory";
            return false;
          }
          *out = it->second;
          return true;
        },
        "myhost", [this](std::string_view s) { output += s; });
  }
};

TEST(BridgeSettingsTest, ShareDefaultsAndBothOptionForms) {
  Env env;
  env.vars["TOLVANE_KEY"] = "k";
  BridgeOutcome o = env.Read({"share", "-relay", "ws://r:8443"});
  ASSERT_TRUE(o.run) << env.output;
  EXPECT_EQ(o.options.mode, "share");
  EXPECT_EQ(o.options.relay.url.host, "r");
  EXPECT_EQ(o.options.share.usbipd_host, "127.0.0.1");
  EXPECT_EQ(o.options.share.usbipd_port, "3240");
  EXPECT_TRUE(o.options.share.only.empty());
  EXPECT_EQ(o.options.name, "myhost");
  // The expected id is built without the line break that the fake file ends in, which shows that
  // it is trimmed first.
  EXPECT_EQ(o.options.client_id, bridge::DefaultClientId("share", "4c4c4544004a"));
  EXPECT_EQ(o.options.hash, bridge::GroupHash("k"));

  // Mixes one and two dashes with "=" and separate values. The blank in "1-1, 2-1" belongs to a
  // single argument and must be gone from the resulting set.
  o = env.Read({"share", "--relay=wss://r", "--usbipd", "[::1]:3241", "-only=1-1, 2-1", "-name",
                "Desk", "-id=desk-7"});
  ASSERT_TRUE(o.run) << env.output;
  EXPECT_TRUE(o.options.relay.url.tls);
  EXPECT_EQ(o.options.share.usbipd_host, "::1");
  EXPECT_EQ(o.options.share.usbipd_port, "3241");
  EXPECT_EQ(o.options.share.only, (std::set<std::string>{"1-1", "2-1"}));
  EXPECT_EQ(o.options.name, "Desk");
  EXPECT_EQ(o.options.client_id, "desk-7");
}

TEST(BridgeSettingsTest, EnvironmentUnderTheCommandLine) {
  Env env;
  // Both key sources are set on purpose: the hash below must come from the file. Port 0 in
  // TOLVANE_LISTEN is accepted because use mode allows it.
  env.vars = {{"TOLVANE_RELAY", "ws://env:1"}, {"TOLVANE_LISTEN", "0.0.0.0:0"},
              {"TOLVANE_ATTACH", "1-1"},       {"TOLVANE_ALLOW_GROUP", "plugdev"},
              {"TOLVANE_KEY_FILE", "/k"},      {"TOLVANE_KEY", "ignored"},
              {"TOLVANE_ID", "laptop"},        {"TOLVANE_NAME", "Laptop"},
              {"TOLVANE_CA", "/ca.pem"},       {"TOLVANE_USBIP_COMMAND", "/bin/usbip"}};
  // All three trailing line-break characters must go, while the blank inside the key stays.
  env.files["/k"] = "secret key\r\n\n";
  BridgeOutcome o = env.Read({"use"});
  ASSERT_TRUE(o.run) << env.output;
  EXPECT_EQ(o.options.relay.url.host, "env");
  EXPECT_EQ(o.options.relay.ca_file, "/ca.pem");
  EXPECT_EQ(o.options.use.listen_host, "0.0.0.0");
  EXPECT_EQ(o.options.use.listen_port, "0");
  EXPECT_EQ(o.options.use.attach, (std::set<std::string>{"1-1"}));
  EXPECT_EQ(o.allow_group, "plugdev");
  EXPECT_EQ(o.options.hash, bridge::GroupHash("secret key"));
  EXPECT_EQ(o.options.client_id, "laptop");
  EXPECT_EQ(o.options.name, "Laptop");
  EXPECT_EQ(o.options.use.usbip_command, "/bin/usbip");

  // Only these three options are overridden; the key file, id and other values still come from the
  // environment.
  o = env.Read({"use", "-relay", "ws://cli:2", "-listen=127.0.0.1:3300", "-attach", "a,b"});
  ASSERT_TRUE(o.run) << env.output;
  EXPECT_EQ(o.options.relay.url.host, "cli");
  EXPECT_EQ(o.options.use.listen_port, "3300");
  EXPECT_EQ(o.options.use.attach, (std::set<std::string>{"a", "b"}));
}

// Each case gets a fresh Env with a valid key, so the refusal stems from its arguments alone. The
// text is matched as a substring, leaving the rest of the message free to change.
TEST(BridgeSettingsTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;  // a part of what is printed
  };
  // The rows follow roughly the order of the checks: mode, relay, flag parsing, then single
  // values. "h:0" fails because usbipd needs a real port, "::1:80" because IPv6 needs brackets.
  // The help rows also leave `run` false, but with status 0.
  const Case cases[] = {
      {{}, 2, "Usage: tolvane-bridge share|use"},
      {{"-h"}, 0, "Usage:"},
      {{"serve"}, 2, "Usage:"},
      {{"share"}, 2, "-relay URL is required"},
      {{"share", "-relay", "http://r"}, 2, "must begin with ws:// or wss://"},
      {{"share", "-relay"}, 2, "flag needs an argument: -relay"},
      {{"share", "-relay=ws://r", "-key", "k"}, 2, "flag provided but not defined: -key"},
      {{"share", "-relay=ws://r", "-listen", "x:1"}, 2, "flag provided but not defined: -listen"},
      {{"use", "-relay=ws://r", "-usbipd", "x:1"}, 2, "flag provided but not defined: -usbipd"},
      {{"share", "-relay=ws://r", "-usbipd", "nohost"}, 2, "bad -usbipd"},
      {{"share", "-relay=ws://r", "-usbipd", "h:0"}, 2, "bad -usbipd"},
      {{"use", "-relay=ws://r", "-listen", "::1:80"}, 2, "bad -listen"},
      {{"share", "-relay=ws://r", "-only", std::string(32, 'b')}, 2, "bad busid"},
      {{"share", "-relay=ws://r", "extra"}, 2, "unexpected argument"},
      {{"share", "-relay=ws://r", "-key-file", "/missing"}, 2, "key file: /missing"},
      {{"share", "-h"}, 0, "-usbipd string"},
  };
  for (const Case& c : cases) {
    Env env;
    env.vars["TOLVANE_KEY"] = "k";
    BridgeOutcome o = env.Read(c.args);
    EXPECT_FALSE(o.run);
    EXPECT_EQ(o.exit_status, c.status) << env.output;
    EXPECT_NE(env.output.find(c.output), std::string::npos) << env.output;
  }
  // These need a changed environment, so they stand outside the table. No key is set here, and
  // that check comes before the client id.
  Env env;
  BridgeOutcome o = env.Read({"share", "-relay=ws://r"});
  EXPECT_FALSE(o.run);
  EXPECT_NE(env.output.find("no group key: set TOLVANE_KEY or give -key-file FILE"),
            std::string::npos);
  // With the key present and the files gone, reading gets as far as the client id and fails there.
  env.vars["TOLVANE_KEY"] = "k";
  env.files.clear();
  o = env.Read({"share", "-relay=ws://r"});
  EXPECT_FALSE(o.run);
  EXPECT_NE(env.output.find("give -id ID"), std::string::npos);
  // An explicit id means the machine id is never read, so the same empty file map now succeeds.
  EXPECT_TRUE(env.Read({"share", "-relay=ws://r", "-id", "x"}).run);
}

}  // namespace
}  // namespace tolvane::cmd

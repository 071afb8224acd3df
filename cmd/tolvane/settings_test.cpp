/*
 * Runs tables of cases through the port scanner, the settings reader and the text made for ignored
 * arguments. The environment is a lambda handed to ReadSettings, so the outcome does not depend on
 * the variables of the shell that runs the tests. ScanSize is reached only through
 * RELAY_MEMORY_BUDGET, and ListenAddr serves to observe port and address together. Each case puts
 * its input in a trace, so a failure inside a loop names the row it came from.
 */
#include "cmd/tolvane/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::cmd {
namespace {

TEST(ScanRelayPortTest, Forms) {
  struct Case {
    std::string value;
    std::optional<int64_t> port;  // nullopt: bad, the port is left alone
  };
  // Blanks and line breaks matter only before the digits, so "9000\n" is good and "\n9000" is bad.
  // "0x20FB" gives 0 because the scan stops at the "x". The literals with bytes in hex are split
  // in two because a hex escape takes in every hex digit that follows: written as one, the 9000
  // would become part of the escape. In the last row 0xC2 is followed by "9", which makes no
  // blank, so no digit is found.
  const Case cases[] = {
      {"9000", 9000},
      {"9000abc", 9000},
      {"+9000", 9000},
      {"-9000", -9000},
      {"  9000", 9000},
      {"\t 9000 ", 9000},
      {"0009000", 9000},
      {"0x20FB", 0},
      {"0", 0},
      {"1_000", 1},
      {"9000\n", 9000},
      {"\xc2\xa0"
       "9000",
       9000},  // no-break space
      {"\xe3\x80\x80"
       "9000",
       9000},  // ideographic space
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807999x", std::nullopt},  // every digit counts
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-9000", std::nullopt},
      {"+ 9000", std::nullopt},
      {"\n9000", std::nullopt},
      {" \r9000", std::nullopt},
      {"\v9000", std::nullopt},
      {"\f9000", std::nullopt},
      {"\xe2\x80\xa8"
       "9000",
       std::nullopt},  // line separator
      {"\xc2\x85"
       "9000",
       std::nullopt},  // next line
      {"\xc2"
       "9000",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    // No good case yields 7000, so this start value shows both that a good value is stored and
    // that a bad one leaves the port untouched.
    int64_t port = 7000;
    EXPECT_EQ(ScanRelayPort(c.value, &port), c.port.has_value());
    EXPECT_EQ(port, c.port.value_or(7000));
  }
}

TEST(ReadSettingsTest, CommandLineThenEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string listen_addr;
  };
  // The option parser and ScanRelayPort read numbers differently: "-port 0x1B58" is taken as
  // hexadecimal, 7000, where the scanner would stop after the 0. An empty variable counts as not
  // set, but an empty "-addr" is kept and gives ":8443". In the last row "rest" ends the options,
  // so the second "-port" changes nothing.
  const Case cases[] = {
      {{}, {}, "0.0.0.0:8443"},
      {{"-port", "7000"}, {{"RELAY_PORT", "9000"}}, "0.0.0.0:9000"},
      {{"-port", "7000"}, {{"RELAY_PORT", "abc"}}, "0.0.0.0:7000"},
      {{"-port", "7000"}, {{"RELAY_PORT", ""}}, "0.0.0.0:7000"},
      {{"-port", "0x1B58"}, {}, "0.0.0.0:7000"},
      {{"-port", "-1"}, {}, "0.0.0.0:-1"},
      {{}, {{"RELAY_PORT", "99999"}}, "0.0.0.0:99999"},
      {{"-addr", "127.0.0.1"}, {{"RELAY_ADDR", ""}}, "127.0.0.1:8443"},
      {{"-addr", "127.0.0.1"}, {{"RELAY_ADDR", "::"}}, ":::8443"},
      {{"-addr", "[::1]"}, {}, "[::1]:8443"},
      {{"-addr", ""}, {}, ":8443"},
      {{"-addr", "h", "-port", "1"}, {{"RELAY_ADDR", "x"}, {"RELAY_PORT", "2"}}, "x:2"},
      {{"-port", "1", "rest", "-port", "2"}, {}, "0.0.0.0:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    // ReadSettings takes the first element as the program's name and does not parse it, so the
    // case's arguments must start at the second.
    std::vector<std::string> argv = {"tolvane"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    SettingsOutcome outcome = ReadSettings(
        argv,
        [&](const char* name) -> const char* {
          // The pointer returned belongs to a string in `c.env`, which outlives the call. A
          // missing name gives nullptr and an empty entry gives "", so the two can be tested
          // apart.
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        [&](std::string_view text) { output.append(text); });
    EXPECT_TRUE(outcome.run);
    EXPECT_EQ(outcome.settings.ListenAddr(), c.listen_addr);
    // Holds for the rows with a bad RELAY_PORT too: the value is passed over with nothing sent to
    // the parser's output.
    EXPECT_EQ(output, "");
  }
}

TEST(ReadSettingsTest, MetricsAddressOffByDefaultEnvironmentOverrides) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string metrics_addr;
  };
  // The address is carried as plain text, so "[::1]:0" comes through with its brackets and port 0
  // as given. An empty variable does not switch off a listener named on the command line.
  const Case cases[] = {
      {{}, {}, ""},
      {{"-metrics-addr", "127.0.0.1:9100"}, {}, "127.0.0.1:9100"},
      {{"-metrics-addr", "127.0.0.1:9100"}, {{"RELAY_METRICS_ADDR", "[::1]:0"}}, "[::1]:0"},
      {{"-metrics-addr", "127.0.0.1:9100"}, {{"RELAY_METRICS_ADDR", ""}}, "127.0.0.1:9100"},
      {{}, {{"RELAY_METRICS_ADDR", "0.0.0.0:9100"}}, "0.0.0.0:9100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    std::vector<std::string> argv = {"tolvane"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SettingsOutcome outcome = ReadSettings(argv, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_TRUE(outcome.run);
    EXPECT_EQ(outcome.settings.metrics_addr, c.metrics_addr);
    // The metrics address must not leak into the address the relay listens on.
    EXPECT_EQ(outcome.settings.ListenAddr(), "0.0.0.0:8443");
  }
}

TEST(ReadSettingsTest, MemoryBudgetFromTheEnvironment) {
  // The default budget is 0, so 0 is expected both for an absent variable and for a refused value.
  // Unlike the port, a size may have no leading blank, hence " 64M" is bad. The two last rows
  // overflow in different places: twenty nines are stopped among the digits, while 17179869184G is
  // 2^34 * 2^30 = 2^64 and is stopped by the check before the shift.
  const std::pair<const char*, uint64_t> cases[] = {
      {nullptr, 0},
      {"", 0},
      {"1048576", 1048576},
      {"64M", 64u << 20},
      {"64m", 64u << 20},
      {"2G", 2ull << 30},
      {"512k", 512u << 10},
      {"0", 0},
      {"-5", 0},
      {"64MiB", 0},
      {" 64M", 0},
      {"M", 0},
      {"99999999999999999999", 0},
      {"17179869184G", 0},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value == nullptr ? "(unset)" : value);
    SettingsOutcome outcome = ReadSettings({"tolvane"}, [&](const char* name) -> const char* {
      // Only the budget has a value here; the other variables read as not set.
      return std::string_view(name) == "RELAY_MEMORY_BUDGET" ? value : nullptr;
    });
    EXPECT_TRUE(outcome.run);
    EXPECT_EQ(outcome.settings.memory_budget, want);
  }
}

TEST(ReadSettingsTest, ArgumentsAfterTheOptionsAreKeptAsIgnored) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ignored;
  };
  // "--" ends the options and is itself dropped, while a lone "-" is an ordinary argument: it ends
  // them too but stays in the list.
  const Case cases[] = {
      {{"-port", "1"}, {}},
      {{"x", "-addr", "127.0.0.1"}, {"x", "-addr", "127.0.0.1"}},
      {{"-port", "1", "--", "-addr", "h"}, {"-addr", "h"}},
      {{"-port", "1", "--"}, {}},
      {{"-", "-port", "2"}, {"-", "-port", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {"tolvane"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SettingsOutcome outcome =
        ReadSettings(argv, [](const char*) -> const char* { return nullptr; });
    EXPECT_TRUE(outcome.run);
    EXPECT_EQ(outcome.ignored, c.ignored);
    // The expected port is the case's own second argument when it starts with "-port", otherwise
    // the default. For {"-", "-port", "2"} that is 8443, which shows that an option in the ignored
    // tail has no effect.
    EXPECT_EQ(outcome.settings.ListenAddr(),
              c.args.size() > 1 && c.args[0] == "-port" ? "0.0.0.0:" + c.args[1] : "0.0.0.0:8443");
  }
}

TEST(DescribeIgnoredTest, EveryArgumentCanBeToldApart) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A doubled backslash alone calls for no quotes, so back\\slash stays bare. In the last row 241
  // of the 300 letters are kept and the mark counts the other 59.
  const Case cases[] = {
      {{"x", "-addr", "127.0.0.1"}, "x -addr 127.0.0.1"},
      {{"a b", ""}, "\"a b\" \"\""},
      {{"say \"hi\"", "back\\slash"}, "\"say \\\"hi\\\"\" back\\\\slash"},
      {{"line\nbreak", "\x1b[2J", "\xff"}, "line\\nbreak \\x1b[2J \\xff"},
      // The mark of a cut value holds a space.
      {{std::string(300, 'a'), "b"}, "\"" + std::string(241, 'a') + "...(+59 bytes)\" b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(DescribeIgnored(c.args), c.want);
  }
}

TEST(ReadSettingsTest, HelpAndBadCommandLinesEndTheProcess) {
  auto no_env = [](const char*) -> const char* { return "1"; };  // the environment is not read
  // Holds the whole argv, program name included, since the name appears in the usage text.
  struct Case {
    std::vector<std::string> argv;
    int exit_status;
    std::string output;
  };
  // The options come out in alphabetical order, not in the order ReadSettings registers them, and
  // an empty default is not shown.
  const std::string usage =
      "  -addr string\n"
      "    \tlisten address (default \"0.0.0.0\")\n"
      "  -metrics-addr string\n"
      "    \tmetrics listen address (host:port; empty = off)\n"
      "  -port int\n"
      "    \tlisten port (default 8443)\n";
  // Asking for help is a success, status 0, and prints the usage alone; a bad command line gives 2
  // and puts one line about the error first. The empty name in the last row leaves "Usage of :".
  const Case cases[] = {
      {{"/usr/bin/tolvane", "-h"}, 0, "Usage of /usr/bin/tolvane:\n" + usage},
      {{"./tolvane", "-port", "abc"},
       2,
       "invalid value \"abc\" for flag -port: parse error\nUsage of ./tolvane:\n" + usage},
      {{"", "-x"}, 2, "flag provided but not defined: -x\nUsage of :\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    std::string output;
    SettingsOutcome outcome =
        ReadSettings(c.argv, no_env, [&](std::string_view text) { output.append(text); });
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(output, c.output);
  }
}

}  // namespace
}  // namespace tolvane::cmd

// Start-up of the real binary: the two start-up lines, the settings from the command line and
// the environment, the open-file limit, listening failures, and the option parser's output and
// exit statuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "tests/support/log_line.h"
#include "tests/support/relay_process.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This is a ceiling for one wait, not a pause: WaitListening returns at the first port it sees, so
// a larger value lengthens only runs in which something fails to appear.
constexpr auto kWait = 30s;

// "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message"; returns the message, or nullopt with a failure.
std::optional<std::string> Message(const std::string& line) {
  std::optional<LogLine> parsed = ParseLogLine(line);
  if (!parsed) {
    ADD_FAILURE() << "not a log line: " << line;
    return std::nullopt;
  }
  // Builds a string of its own, so the result does not depend on `parsed`, which ends with this
  // function.
  return std::string(parsed->message);
}

// A line that does not parse stays in the result whole. The list therefore keeps one entry per
// logged line, and a comparison shows the odd line in its place, next to the failure Message has
// recorded.
std::vector<std::string> Messages(const RelayProcess& relay) {
  std::vector<std::string> out;
  for (const std::string& line : relay.Lines()) out.push_back(Message(line).value_or(line));
  return out;
}

// Compared byte for byte with what the relay prints, so the tabs, the order of the options and the
// final newline all count. `argv0` goes in unquoted, even when it contains a space.
std::string Usage(const std::string& argv0) {
  return "Usage of " + argv0 +
         ":\n"
         "  -addr string\n"
         "    \tlisten address (default \"0.0.0.0\")\n"
         "  -metrics-addr string\n"
         "    \tmetrics listen address (host:port; empty = off)\n"
         "  -port int\n"
         "    \tlisten port (default 8443)\n";
}

// Waits until the relay holds a listening socket and returns its ports; empty if it exits or
// the time runs out. Only for port 0 is there a line that says listening has begun, so this
// looks every few milliseconds.
std::vector<int> WaitListening(RelayProcess& relay) {
  const auto deadline = Clock::now() + kWait;
  auto backoff = 1ms;
  // Checking the exit status ends the wait at once for a relay that could not listen, instead of
  // using up the full time.
  while (Clock::now() < deadline && !relay.ExitStatus()) {
    std::vector<int> ports = relay.ListeningPorts();
    if (!ports.empty()) return ports;
    std::this_thread::sleep_for(backoff);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: a quick start is seen quickly, while a
    // slow one is not polled hard.
    backoff = std::min(backoff * 2, 50ms);
  }
  return {};
}

// A null result has already been recorded as a failure, but ADD_FAILURE does not end the test, so
// callers must still assert on the pointer before using it.
std::unique_ptr<RelayProcess> MustStart(RelayConfig config) {
  Error err;
  std::unique_ptr<RelayProcess> relay = RelayProcess::Start(std::move(config), &err);
  if (!relay) ADD_FAILURE() << err.text();
  return relay;
}

// Whether a TCP listener could bind `addr`:`port` right now.
bool CanBind(int family, const char* addr, int port) {
  // The descriptor closes on return, which frees the port again for the relay. The answer can
  // therefore be out of date by the time the relay binds.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large enough for either family. Zeroing it also leaves the IPv6 flow label and scope id at 0.
  sockaddr_storage storage{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  // Only binds and does not listen, so no client can connect to the probe. `len` has to be the
  // size for the chosen family, not that of the whole storage.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), len) == 0;
}

// Starts the relay and checks that it logs exactly the two start-up lines with `listen_addr`
// (with the line naming the `ignored` arguments between them, when not empty) and then listens
// on `port`, reachable at `connect_host`. When `port` is 0 the system picks one, and a last
// line names the address actually listened on.
void ExpectServes(RelayConfig config, const std::string& listen_addr, int port,
                  const std::string& connect_host = "127.0.0.1", const std::string& ignored = "") {
  std::unique_ptr<RelayProcess> relay = MustStart(std::move(config));
  // A failed ASSERT returns from this helper only; the calling test goes on, which lets a table of
  // cases run to its end.
  ASSERT_NE(relay, nullptr);
  ASSERT_TRUE(relay->WaitForLine("[relay] starting on", kWait)) << relay->StderrText();
  std::vector<int> ports = WaitListening(*relay);
  // Exactly one listening port is expected, so a second listener fails here too.
  ASSERT_EQ(ports.size(), 1u) << relay->StderrText();
  std::vector<std::string> expected = {"Tolvane Server starting on " + listen_addr};
  if (!ignored.empty()) expected.push_back("[relay] ignoring arguments: " + ignored);
  expected.push_back("[relay] starting on " + listen_addr);
  if (port != 0) {
    EXPECT_EQ(ports[0], port);
  } else {
    EXPECT_NE(ports[0], 0);
    // Logged once listening has begun, which may be just after the socket shows.
    EXPECT_TRUE(relay->WaitForLine("[relay] listening on", kWait)) << relay->StderrText();
    expected.push_back("[relay] listening on " + listen_addr.substr(0, listen_addr.rfind(':')) +
                       ":" + std::to_string(ports[0]));
  }
  // Compares the whole log, so an extra, missing or reordered line fails. It has to come after the
  // waits above, or the last line might not have been written yet.
  EXPECT_EQ(Messages(*relay), expected);
  EXPECT_TRUE(ConnectTcp(connect_host, ports[0]).valid());
  EXPECT_EQ(relay->StdoutText(), "");
  // Checked last, to show that the relay is still running after it has been connected to.
  EXPECT_FALSE(relay->ExitStatus());
}

TEST(StartupTest, LogsTheBannerThenTheServerLineAndListens) {
  const int port = FreeLoopbackPort();
  // Port 0 must not get through to ExpectServes, where it means that the system picks the port and
  // a third line is expected.
  ASSERT_NE(port, 0);
  ExpectServes({.args = {"-addr", "127.0.0.1", "-port", std::to_string(port)}},
               "127.0.0.1:" + std::to_string(port), port);
}

TEST(StartupTest, DefaultsToAllAddressesOnPort8443) {
  if (!CanBind(AF_INET, "0.0.0.0", 8443)) GTEST_SKIP() << "port 8443 is in use on this machine";
  // An empty configuration passes neither options nor environment entries, so what is logged below
  // comes from the defaults.
  std::unique_ptr<RelayProcess> relay = MustStart({});
  ASSERT_NE(relay, nullptr);
  ASSERT_TRUE(relay->WaitForLine("[relay] starting on", kWait)) << relay->StderrText();
  std::vector<int> ports = WaitListening(*relay);
  // Another process can take the port between the probe above and the relay's own bind. A relay
  // that is not listening and logged a server error is skipped; one without that line goes on to
  // fail the checks below.
  if (ports.empty() && relay->WaitForLine("server error: ", kWait)) {
    GTEST_SKIP() << "port 8443 was taken meanwhile: " << relay->StderrText();
  }
  EXPECT_EQ(ports, std::vector<int>{8443});
  EXPECT_EQ(Messages(*relay), (std::vector<std::string>{"Tolvane Server starting on 0.0.0.0:8443",
                                                        "[relay] starting on 0.0.0.0:8443"}));
  EXPECT_TRUE(ConnectTcp("127.0.0.1", 8443).valid());
}

TEST(StartupTest, EnvironmentOverridesTheCommandLine) {
  const int p1 = FreeLoopbackPort();
  // The two ports must differ, or a case could not show which of the two settings was used.
  int p2 = FreeLoopbackPort();
  while (p2 == p1) p2 = FreeLoopbackPort();
  ASSERT_NE(p1, 0);
  ASSERT_NE(p2, 0);
  const std::string s1 = std::to_string(p1), s2 = std::to_string(p2);
  char hex1[16];
  // Port 8443, for example, becomes "0x20FB". The longest result, "0xFFFF", fits the buffer
  // easily.
  std::snprintf(hex1, sizeof hex1, "0x%X", p1);
  const std::vector<std::string> base = {"-addr", "127.0.0.1", "-port", s1};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string listen_addr;
    int port;                  // 0: the system picks one
    std::string ignored = "";  // the arguments after the options, as logged
  };
  // RELAY_PORT is read leniently: leading spaces, a plus sign and trailing letters are accepted.
  // Without leading digits, or when too large, it gives way to -port. "0x20FB" reads as 0, so the
  // system picks the port, whereas --port does take hexadecimal. An empty RELAY_ADDR leaves -addr
  // in force. The last two cases show that a repeated option keeps its last value and that options
  // end at "--", which is not logged, or at the first plain word, which is.
  const Case cases[] = {
      {base, {"RELAY_PORT=" + s2}, "127.0.0.1:" + s2, p2},
      {base, {"RELAY_PORT=" + s2 + "abc"}, "127.0.0.1:" + s2, p2},
      {base, {"RELAY_PORT=+" + s2}, "127.0.0.1:" + s2, p2},
      {base, {"RELAY_PORT=  " + s2}, "127.0.0.1:" + s2, p2},
      {base, {"RELAY_PORT=abc"}, "127.0.0.1:" + s1, p1},
      {base, {"RELAY_PORT=\n" + s2}, "127.0.0.1:" + s1, p1},
      {base, {"RELAY_PORT="}, "127.0.0.1:" + s1, p1},
      {base, {"RELAY_PORT=99999999999999999999"}, "127.0.0.1:" + s1, p1},
      {base, {"RELAY_PORT=0x20FB"}, "127.0.0.1:0", 0},
      {base, {"RELAY_ADDR="}, "127.0.0.1:" + s1, p1},
      {{"-addr", "0.0.0.0", "-port", s1}, {"RELAY_ADDR=127.0.0.1"}, "127.0.0.1:" + s1, p1},
      {{"--addr=127.0.0.1", "--port=" + std::string(hex1)}, {}, "127.0.0.1:" + s1, p1},
      {{"-port", "1", "-addr", "127.0.0.1", "-port", s1, "--", "-port", "2"},
       {},
       "127.0.0.1:" + s1,
       p1,
       "-port 2"},
      {{"-addr", "127.0.0.1", "-port", s1, "serve", "-port", "2"},
       {},
       "127.0.0.1:" + s1,
       p1,
       "serve -port 2"},
  };
  for (const Case& c : cases) {
    // ExpectServes reports failures by its own lines, so the trace is what names the case.
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    // The relay object is destroyed when the call returns, before the next case asks for the same
    // port.
    ExpectServes({.args = c.args, .env = c.env}, c.listen_addr, c.port, "127.0.0.1", c.ignored);
  }
}

// The "Max open files" soft and hard limits of process `pid`, from /proc/PID/limits.
std::optional<std::pair<std::string, std::string>> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  constexpr std::string_view kName = "Max open files";
  while (std::getline(in, line)) {
    if (!line.starts_with(kName)) continue;
    // With the name cut off, the stream skips the padding: a row ending in "1024  4096  files"
    // yields "1024" and "4096". They stay strings because a limit can also read "unlimited".
    std::istringstream fields(line.substr(kName.size()));
    std::string soft, hard;
    if (fields >> soft >> hard) return std::make_pair(soft, hard);
  }
  // Also reached when the file cannot be opened, since the first getline then fails.
  return std::nullopt;
}

TEST(StartupTest, RaisesTheOpenFileSoftLimitToTheHardLimitSilently) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // An infinite limit is skipped because /proc shows it as a word, which would not equal the
  // number built below. At 256 or less the starting soft limit would leave no room to rise.
  if (mine.rlim_max == RLIM_INFINITY || mine.rlim_max <= 256) {
    GTEST_SKIP() << "the hard open-file limit here leaves nothing to raise to";
  }
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The relay starts with a soft limit of 256 under the test's own hard limit. With a hard limit
  // of 4096, it goes from 256/4096 to 4096/4096.
  std::unique_ptr<RelayProcess> relay =
      MustStart({.args = {"-addr", "127.0.0.1", "-port", std::to_string(port)},
                 .limits = {{RLIMIT_NOFILE, 256, mine.rlim_max}}});
  ASSERT_NE(relay, nullptr);
  ASSERT_TRUE(relay->WaitForLine("[relay] starting on", kWait)) << relay->StderrText();
  ASSERT_EQ(WaitListening(*relay).size(), 1u) << relay->StderrText();
  // Read from outside the process and only once it is listening, so this is the limit the relay
  // serves with.
  auto limits = OpenFileLimits(relay->pid());
  ASSERT_TRUE(limits);
  const std::string hard = std::to_string(mine.rlim_max);
  EXPECT_EQ(limits->first, hard);
  EXPECT_EQ(limits->second, hard);
  // The exact list is what proves the raise silent: a line about the limit would make a third
  // entry.
  EXPECT_EQ(Messages(*relay), (std::vector<std::string>{"Tolvane Server starting on " + addr,
                                                        "[relay] starting on " + addr}));
}

TEST(StartupTest, ListeningFailureLogsServerErrorAndExitsWithStatus1) {
  // A free port, so that the cases using it fail because of their address and not because the port
  // is taken.
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string s = std::to_string(port);
  // Holds a port so that listening on it fails.
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0 for the system to choose; getsockname reads the choice back below. `taken`
  // must live to the end of the test to keep that port busy.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busy = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::vector<std::string> args;
    std::string listen_addr;
  };
  // 65536 and -1 lie outside the range of a port, yet they pass the option parser and appear
  // unchanged in both start-up lines. They fail only at listening, with status 1 rather than the
  // parser's 2.
  const Case cases[] = {
      {{"-addr", "::", "-port", s}, ":::" + s},  // an IPv6 literal needs brackets
      {{"-addr", "127.0.0.1", "-port", busy}, "127.0.0.1:" + busy},
      {{"-addr", "127.0.0.1", "-port", "65536"}, "127.0.0.1:65536"},
      {{"-addr", "127.0.0.1", "-port", "-1"}, "127.0.0.1:-1"},
      {{"-addr", "192.0.2.1", "-port", s}, "192.0.2.1:" + s},  // not a local address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::unique_ptr<RelayProcess> relay = MustStart({.args = c.args});
    ASSERT_NE(relay, nullptr);
    std::optional<int> status = relay->WaitForExit(kWait);
    ASSERT_TRUE(status) << relay->StderrText();
    // The value is a raw wait status, so WEXITSTATUS means something only once WIFEXITED holds; a
    // relay killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    std::vector<std::string> messages = Messages(*relay);
    // An ASSERT, because the indexing below needs all three entries.
    ASSERT_EQ(messages.size(), 3u) << relay->StderrText();
    EXPECT_EQ(messages[0], "Tolvane Server starting on " + c.listen_addr);
    EXPECT_EQ(messages[1], "[relay] starting on " + c.listen_addr);
    EXPECT_TRUE(messages[2].starts_with("server error: ")) << messages[2];
    // The reason differs from case to case, so only its presence is checked.
    EXPECT_GT(messages[2].size(), std::string("server error: ").size());
    EXPECT_EQ(relay->StdoutText(), "");
  }
}

TEST(StartupTest, BracketedIPv6AddressesWork) {
  // A port that is free on the IPv6 loopback (binding it also shows IPv6 is there).
  UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  // The order matters: the socket must be valid before it is bound, and bound before getsockname
  // can report the chosen port.
  if (!probe.valid() || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  const int port = ntohs(addr.sin6_port);
  // Closes the probe so that the relay can bind the same port.
  probe.Reset();
  const std::string s = std::to_string(port);
  ExpectServes({.args = {"-addr", "[::1]", "-port", s}}, "[::1]:" + s, port, "::1");
  // The wildcard address needs the port free on every IPv6 address, not just on the loopback, so
  // this half runs only if a trial bind succeeds.
  if (CanBind(AF_INET6, "::", port)) {
    ExpectServes({.args = {"-addr", "[::]", "-port", s}}, "[::]:" + s, port, "::1");
  }
}

TEST(StartupTest, CommandLineErrorsAndHelp) {
  const std::string binary = TOLVANE_TESTING_RELAY_BINARY;
  struct Case {
    std::string argv0;  // empty: the binary's path
    std::vector<std::string> args;
    int exit_status;
    std::string line;  // empty: only the usage text
  };
  // Help exits with 0 and a faulty option with 2, and both print the usage text.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, hence "out of range"
  // and not "parse error". Quoted values are escaped: a tab shows as \t and a quote as \".
  const Case cases[] = {
      {"./tolvane", {"-h"}, 0, ""},
      {"", {"--help"}, 0, ""},
      {"tolvane", {"-port", "1", "-help"}, 0, ""},
      {"./tolvane", {"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {"./tolvane",
       {"--port=9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {"./tolvane",
       {"-port", "1\t\"x\""},
       2,
       "invalid value \"1\\t\\\"x\\\"\" for flag -port: parse error"},
      {"./tolvane", {"-nope"}, 2, "flag provided but not defined: -nope"},
      {"/opt/relay dir/tolvane", {"-addr", "x", "-port"}, 2, "flag needs an argument: -port"},
      {"./tolvane", {"---port", "1"}, 2, "bad flag syntax: ---port"},
      {"./tolvane", {"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 + " " + ::testing::PrintToString(c.args));
    // A usable RELAY_PORT is set in every case, which shows that it does not rescue a bad -port on
    // the command line.
    std::unique_ptr<RelayProcess> relay =
        MustStart({.argv0 = c.argv0, .args = c.args, .env = {"RELAY_PORT=1"}});
    ASSERT_NE(relay, nullptr);
    std::optional<int> status = relay->WaitForExit(kWait);
    ASSERT_TRUE(status) << relay->StderrText();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_status) << *status;
    const std::string usage = Usage(c.argv0.empty() ? binary : c.argv0);
    // Compares all of standard error, so a start-up line printed before the options were rejected
    // would fail the case.
    EXPECT_EQ(relay->StderrText(), c.line.empty() ? usage : c.line + "\n" + usage);
    EXPECT_EQ(relay->StdoutText(), "");
  }
}

}  // namespace
}  // namespace tolvane::testing

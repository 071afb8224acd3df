/*
 * Checks the derived names, the reconnect delays and the relay URL parser, each through its public
 * functions alone. The backoff test passes its own time points to Next and Up, so it covers many
 * simulated seconds without waiting.
 */
#include "internal/bridge/naming.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/bridge/backoff.h"
#include "internal/bridge/relay_url.h"
#include "internal/usbip/usbip.h"

namespace tolvane::bridge {
namespace {

TEST(NamingTest, LocalBusidIsShortStableAndApart) {
  const std::string a = LocalBusid("desk-7", "1-1.2");
  EXPECT_EQ(a, Sha256Hex("desk-7").substr(0, 8) + "-1-1.2");
  EXPECT_EQ(a, LocalBusid("desk-7", "1-1.2"));
  EXPECT_NE(a, LocalBusid("desk-8", "1-1.2"));
  EXPECT_NE(a, LocalBusid("desk-7", "1-1.3"));
  // 22 bytes of remote busid still fit as they are; longer ones are hashed.
  const std::string fits(22, 'b');
  EXPECT_EQ(LocalBusid("s", fits).size(), 31u);
  EXPECT_NE(LocalBusid("s", fits).find(fits), std::string::npos);
  // The two busids differ only in their last byte, so cutting them instead of hashing would make
  // them collide.
  const std::string a31 = LocalBusid("s", std::string(31, 'b'));
  const std::string b31 = LocalBusid("s", std::string(30, 'b') + "c");
  EXPECT_EQ(a31.size(), 31u);
  EXPECT_NE(a31, b31);
  EXPECT_TRUE(usbip::ValidBusid(a31));
  // The slash and the newline inside the sharer's id each become '_', so the id cannot add a path
  // component.
  EXPECT_EQ(LocalPath("a/b\n", "1-1"), "/tolvane/a_b_/1-1");
  EXPECT_EQ(LocalPath(std::string(300, 'x'), "1-1").size(), 255u);
}

TEST(NamingTest, DefaultClientIdHidesTheMachineId) {
  const std::string id = DefaultClientId("share", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(id.substr(0, 6), "share-");
  EXPECT_EQ(id.size(), 6u + 16u);
  EXPECT_EQ(id.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, DefaultClientId("share", "0123456789abcdef0123456789abcdef"));
  // The offsets skip "use-" and "share-", so only the hash digits are compared.
  EXPECT_NE(DefaultClientId("use", "0123456789abcdef0123456789abcdef").substr(4), id.substr(6));
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(GroupHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(RandomTunnelId());
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.begin()->size(), 16u);
}

TEST(BackoffTest, DoublesWithJitterWithinOneToThirtySeconds) {
  using namespace std::chrono;
  Backoff b(42);
  auto t = Backoff::Clock::time_point() + hours(1);
  int64_t previous_top = 0;
  for (int i = 0; i < 40; ++i) {
    // The upper bound in milliseconds: 1000, 2000, 4000, 8000, 16000, then 30000 from i = 5 on.
    const int64_t top = std::min<int64_t>(1000LL << std::min(i, 20), 30000);
    const milliseconds d = b.Next(t);
    // The delay lies between half the bound and the bound, but not below one second. For i = 0
    // both limits are 1000, so the first delay is exact, as it is again after the reset below.
    EXPECT_GE(d.count(), std::max<int64_t>(top / 2, 1000)) << i;
    EXPECT_LE(d.count(), top) << i;
    EXPECT_GE(top, previous_top);
    previous_top = top;
    t += d;
    // A connection that comes up and drops at once does not start the series over.
    b.Up(t);
    t += seconds(29);
  }
  // One that stayed up for 30 s does.
  b.Up(t);
  t += seconds(30);
  EXPECT_EQ(b.Next(t), milliseconds(1000));
  EXPECT_LE(b.Next(t), milliseconds(2000));
}

TEST(RelayUrlTest, Forms) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  // A default port is left out of the Host header, while another one is kept. An IPv6 address
  // loses its brackets in `host`, which is used for connecting, but keeps them in the header. A
  // missing path becomes "/ws", also in front of a query.
  const Case cases[] = {
      {"ws://127.0.0.1:8443", false, "127.0.0.1", "8443", "127.0.0.1:8443", "/ws"},
      {"wss://relay.example.org", true, "relay.example.org", "443", "relay.example.org", "/ws"},
      {"wss://relay.example.org/tolvane/ws?g=x", true, "relay.example.org", "443",
       "relay.example.org", "/tolvane/ws?g=x"},
      {"ws://h?g=1", false, "h", "80", "h", "/ws?g=1"},
      {"ws://[::1]:9000/ws", false, "::1", "9000", "[::1]:9000", "/ws"},
  };
  // In order: an empty port, a foreign scheme, no host, a port above 65535, a user part, an
  // unclosed bracket, a port with a letter, brackets around something that is no IPv6 address, and
  // a space in the host.
  for (const char* bad : {"ws://h:/", "http://h/ws", "ws://:80", "ws://h:70000", "ws://u@h",
                          "ws://[::1", "ws://h:8x", "ws://[x]:80", "wss://h h"}) {
    RelayUrl u;
    EXPECT_FALSE(ParseRelayUrl(bad, &u).ok()) << bad;
  }
  for (const Case& c : cases) {
    RelayUrl u;
    Error err = ParseRelayUrl(c.text, &u);
    ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
    EXPECT_EQ(u.tls, c.tls) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.host_header, c.host_header) << c.text;
    EXPECT_EQ(u.target, c.target) << c.text;
  }
}

}  // namespace
}  // namespace tolvane::bridge

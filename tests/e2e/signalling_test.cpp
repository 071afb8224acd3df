// End-to-end tests of signalling through the real relay binary: the JSON "ping", invalid and
// unknown messages, device-list and released fan-outs, requests, grants, denials and releases
// (routing, exact bytes passed on or rebuilt, the tunnel table as seen through frames and the
// log), and client-controlled values escaped in log lines.
//
// Every test uses its own group key and client IDs with a per-test suffix, since clients of an
// earlier test may still be leaving while the next one runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/fixture.h"

namespace tolvane::testing {
namespace {

class SignallingE2E : public GroupTest {
 protected:
  // Returns an index of the relay's log after every line that `name`'s earlier messages caused:
  // once the pong of a ping from `name` is back, those messages have been handled, and a client
  // that then registers in a group of its own is logged after them. (The client's own lines
  // cannot mark the place: the relay limits how many of them it writes.)
  size_t Mark(const std::string& name) {
    static int marks = 0;
    EXPECT_TRUE(Barrier(C(name))) << "a message arrived at " << name << " before its pong";
    const std::string id = "mark-" + std::to_string(++marks) + "-" + tag_;
    size_t from = relay().Lines().size();
    auto marker = Open();
    if (marker == nullptr) return relay().Lines().size();
    EXPECT_TRUE(marker->SendText(RegisterJSON(UniqueKey(), id, "use")));
    const std::string needle = "[hub] client registered: id=" + id + " ";
    auto at = relay().WaitForLineIndex(
        [&](std::string_view l) { return l.find(needle) != std::string_view::npos; }, 20s, from);
    EXPECT_TRUE(at.has_value()) << "no registration line for " << id;
    marker->SendClose(1000);
    return at.value_or(relay().Lines().size());
  }

  // Registers `name` in the test's group; the members so far read its "client_joined".
  void JoinTheGroup(const std::string& name, const std::string& mode) {
    std::vector<std::string> members;
    for (const auto& [n, c] : clients_) members.push_back(n);
    JoinAll({{name, mode}});
    for (const std::string& m : members) {
      EXPECT_EQ(Next(C(m)), "{\"type\":\"client_joined\",\"client_id\":\"" + Id(name) +
                                "\",\"mode\":\"" + mode + "\",\"name\":\"\"}\n")
          << m;
    }
  }
  // `name` leaves the test's group; the members left read its "client_left".
  void LeaveTheGroup(const std::string& name) {
    size_t from = relay().Lines().size();
    C(name).SendClose(1000);
    EXPECT_TRUE(relay().WaitForLine("[hub] client unregistered: id=" + Id(name) + " ", 20s, from));
    clients_.erase(name);
    for (const auto& [m, c] : clients_) {
      EXPECT_EQ(Next(*c), "{\"type\":\"client_left\",\"client_id\":\"" + Id(name) + "\"}\n") << m;
    }
  }

  // The hub's log lines in [from, to), leaving out registrations and departures (clients of
  // earlier tests may be leaving meanwhile).
  static std::vector<std::string> HubLines(size_t from, size_t to) {
    std::vector<std::string> all = relay().Lines(), out;
    for (size_t i = from; i < to && i < all.size(); ++i) {
      const std::string& l = all[i];
      if (l.find("[hub] ") == std::string::npos) continue;
      if (l.find("[hub] client registered: ") != std::string::npos) continue;
      if (l.find("[hub] client unregistered: ") != std::string::npos) continue;
      out.push_back(l);
    }
    return out;
  }

  // Waits for the log line ending in `text`, logged at index `from` or later.
  static bool Logged(const std::string& text, size_t from) {
    return relay()
        .WaitForLine([&](std::string_view l) { return l.ends_with(text); }, 20s, from)
        .has_value();
  }

  std::string CreatedLine(const std::string& tid, const std::string& share, const std::string& use,
                          const std::string& bus) const {
    return "[hub] tunnel created: " + tid + " (share=" + share + ", use=" + use +
           ", device=" + bus + ")";
  }

  // A frame on `tid` from `from` reaches `to` as the same binary message.
  void ExpectFramePasses(const std::string& from, const std::string& to, const std::string& tid) {
    ExpectPasses(from, to, tid + std::string("\0\x01payload\xff", 10));
  }
  // A frame on `tid` from `from` reaches nobody in the test.
  void ExpectFrameDropped(const std::string& from, const std::string& tid) {
    ExpectDropped(from, tid + "dropped");
  }
};

TEST_F(SignallingE2E, PingIsAnsweredToTheSenderAloneWithoutLogging) {
  JoinAll({{"S", "share"}, {"U", "use"}});
  const std::vector<std::string> pings = {
      "{\"type\":\"ping\"}",
      "{\"TYPE\":\"ping\"}",                            // key in capitals
      "{\"Type\":\"ping\"}",                            // capital initial
      "{\"type\":\"\\u0070ing\"}",                      // escaped first letter
      " \t{ \"type\" : \"ping\", \"x\":[1,{}] }\r\n ",  // whitespace, extra keys
      "{\"type\":\"device_list\",\"Type\":\"ping\"}",   // the last duplicate wins
  };
  for (const std::string& ping : pings) {
    SCOPED_TRACE(ping);
    size_t from = relay().Lines().size();
    ASSERT_TRUE(C("U").SendText(ping));
    auto m = C("U").ReadMessage(10s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->opcode, kOpText);
    EXPECT_EQ(m->data, "{\"type\":\"pong\"}\n");
    size_t mark = Mark("U");
    EXPECT_TRUE(HubLines(from, mark).empty());
  }
  ExpectAllQuiet();
}

TEST_F(SignallingE2E, UndecodableMessageLogsOneInvalidLine) {
  JoinAll({{"S", "share"}, {"U", "use"}});
  const std::vector<std::string> payloads = {
      "not json",
      "",
      "{\"type\":5}",
      "{\"type\":true}",
      "{\"TYPE\":{\"a\":\"ping\"}}",
      "{\"type\":[\"ping\"]}",
      "[]",
      "\"ping\"",
      "42",
      "{\"type\":\"ping\"}{\"type\":\"ping\"}",
      "{\"type\":\"ping\"} x",
      "{\"type\":\"ping\",}",
      // Raw control bytes where the reader stops must not start a log line of their own.
      "{\"type\":\"a\nb\"}",
      "{\"type\":\"ping\"}\n2000/01/01 00:00:00 hub.cpp:1: [hub] forged",
      "\x01\n[hub] forged",
      "{\"type\":\"\x1b\r\"}",
  };
  // The relay writes only a few such lines per client and second: each payload has a sender
  // of its own.
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string& p = payloads[i];
    SCOPED_TRACE("payload: " + p);
    const std::string sender = "P" + std::to_string(i);
    JoinTheGroup(sender, "share");
    size_t from = relay().Lines().size();
    ASSERT_TRUE(C(sender).SendText(p));
    ASSERT_TRUE(Barrier(C(sender)));
    size_t mark = Mark(sender);
    auto lines = HubLines(from, mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[hub] invalid message from " + Id(sender) + ": "), std::string::npos)
        << lines[0];
    ExpectAllQuiet();
    LeaveTheGroup(sender);
  }
}

TEST_F(SignallingE2E, UnknownTypeLogsTheTypeAsDecoded) {
  JoinAll({{"S", "share"}, {"U", "use"}});
  struct Case {
    std::string payload;
    std::string logged;  // the type as it appears in the log line
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {"null", ""},
      {"{\"type\":null}", ""},
      {"{\"type\":\"\"}", ""},
      {"{\"type\":\"PING\"}", "PING"},
      {"{\"type\":\"Device_List\"}", "Device_List"},
      {"{\"type\":\"ping \"}", "ping "},
      {RegisterJSON(hash_, Id("S"), "share"), "register"},
      {"{\"type\":\"pong\"}", "pong"},
      {"{\"type\":\"error\",\"message\":\"x\"}", "error"},
      {"{\"type\":\"client_joined\",\"client_id\":\"x\"}", "client_joined"},
      {"{\"type\":\"client_left\",\"client_id\":\"x\"}", "client_left"},
      {"{\"type\":\"d\\u00e9vice_list\"}", "d\xc3\xa9vice_list"},
  };
  // The relay writes only a few such lines per client and second: each case has a sender of
  // its own.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("payload: " + c.payload);
    const std::string sender = "P" + std::to_string(i);
    JoinTheGroup(sender, "use");
    size_t from = relay().Lines().size();
    ASSERT_TRUE(C(sender).SendText(c.payload));
    ASSERT_TRUE(Barrier(C(sender)));
    size_t mark = Mark(sender);
    auto lines = HubLines(from, mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].ends_with("[hub] unknown message type from " + Id(sender) + ": " + c.logged))
        << lines[0];
    // The late "register" announced nobody.
    ExpectAllQuiet();
    LeaveTheGroup(sender);
  }
}

TEST_F(SignallingE2E, DeviceListReachesExactlyTheUsingMembersByteForByte) {
  JoinAll({{"S1", "share"}, {"S2", "share"}, {"U1", "use"}, {"U2", "use"}});
  JoinAll({{"X", "use"}}, UniqueKey());  // a using client of another group
  const std::string list = std::string(
      "{ \"type\" :\t\"device_list\" ,\"devices\":[{\"bus_id\":\"1-1\",\"dev_id\":65537,"
      "\"nested\":{\"a\":[1,2.5e3,{\"b\":null}],\"c\":true}}],\"Type\":\"device_list\","
      "\"note\":\"caf\xc3\xa9 \\u00e9 <&> \\n\", "
      "\"raw\":\"\xed\x9f\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\" }\n");
  ASSERT_TRUE(C("S1").SendText(list));
  for (const char* u : {"U1", "U2"}) {
    auto m = C(u).ReadMessage(10s);
    ASSERT_TRUE(m.has_value()) << u;
    EXPECT_EQ(m->opcode, kOpText);
    EXPECT_EQ(m->data, list) << u;
  }
  EXPECT_TRUE(Barrier(C("S1")));  // the sender got nothing before its pong
  ExpectAllQuiet();

  // From a using client: dropped without a log line.
  size_t from = relay().Lines().size();
  ASSERT_TRUE(C("U1").SendText("{\"type\":\"device_list\",\"devices\":[]}"));
  ASSERT_TRUE(Barrier(C("U1")));
  EXPECT_TRUE(HubLines(from, Mark("U1")).empty());
  ExpectAllQuiet();

  // Text that is not valid UTF-8 is passed on to nobody, with one line each: a stray byte, a
  // surrogate, an overlong form, a sequence cut short, a code point past U+10FFFF. (The relay
  // writes only a few such lines per client and second: the senders take turns.)
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"S1", "\xff"},     {"S2", "\xed\xa0\x80"},     {"S1", "\xc0\xaf"},
      {"S2", "\xe2\x82"}, {"S1", "\xf4\x90\x80\x80"},
  };
  for (const auto& [sender, bytes] : bad) {
    const std::string payload = "{\"type\":\"device_list\",\"devices\":[],\"x\":\"" + bytes + "\"}";
    SCOPED_TRACE("payload: " + payload);
    from = relay().Lines().size();
    ASSERT_TRUE(C(sender).SendText(payload));
    auto lines = HubLines(from, Mark(sender));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("[hub] invalid message from " + Id(sender) +
                                   ": text is not valid UTF-8"))
        << lines[0];
    ExpectAllQuiet();
  }

  // A duplicate key decides the type, and the message passes on with both keys.
  const std::string dup = "{\"type\":\"ping\",\"Type\":\"device_list\"}";
  ASSERT_TRUE(C("S2").SendText(dup));
  EXPECT_EQ(Next(C("U1")), dup);
  EXPECT_EQ(Next(C("U2")), dup);
  EXPECT_TRUE(Barrier(C("S2")));  // no pong for the first key
  ExpectAllQuiet();
}

TEST_F(SignallingE2E, DeviceReleasedReachesEveryOtherUsingMember) {
  JoinAll({{"S1", "share"}, {"S2", "share"}, {"U1", "use"}, {"U2", "use"}, {"U3", "use"}});
  const std::string released =
      "{\"type\":\"device_released\",\"bus_id\":\"1-1\",\"x\":{\"y\":[null]}}\n";
  // From a using client: the other using members, not the sender, not the sharing members.
  ASSERT_TRUE(C("U1").SendText(released));
  EXPECT_EQ(Next(C("U2")), released);
  EXPECT_EQ(Next(C("U3")), released);
  EXPECT_TRUE(Barrier(C("U1")));
  ExpectAllQuiet();
  // From a sharing client: every using member.
  ASSERT_TRUE(C("S2").SendText(released));
  for (const char* u : {"U1", "U2", "U3"}) EXPECT_EQ(Next(C(u)), released) << u;
  EXPECT_TRUE(Barrier(C("S2")));
  ExpectAllQuiet();
}

TEST_F(SignallingE2E, RequestDeviceIsRebuiltForTheSharingTarget) {
  JoinAll({{"S1", "share"}, {"S2", "share"}, {"U1", "use"}, {"U2", "use"}});
  const std::string s1 = Id("S1");
  char first[8];
  std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned char>(s1[0]));
  const std::string s1_escaped = first + s1.substr(1);
  struct Case {
    std::string from;
    std::string payload;
    std::string bus_written;  // bus_id as the relayed form writes it
    std::string request_id;
  };
  const std::vector<Case> cases = {
      {"U1",
       "{\"type\":\"request_device\",\"from_client\":\"evil\",\"target_client\":\"" + s1 +
           "\",\"bus_id\":\"1-2\",\"request_id\":\"r7\",\"extra\":{\"from_client\":\"x\"},"
           "\"n\":[1,2]}",
       "1-2", "r7"},
      {"U1", "{\"type\":\"request_device\",\"target_client\":\"" + s1 + "\",\"bus_id\":\"1-3\"}",
       "1-3", ""},
      {"U2",
       "{\"TYPE\":\"request_device\",\"Target_Client\":\"" + s1 +
           "\",\"BUS_ID\":\"1-4\",\"REQUEST_ID\":\"r8\"}",
       "1-4", "r8"},
      {"U1",
       "{\"type\":\"request_device\",\"target_client\":\"" + s1 +
           "\",\"bu\\u017f_id\":\"1-5\",\"reque\\u017ft_id\":\"r9\"}",
       "1-5", "r9"},
      {"U1",
       "{\"type\":\"request_device\",\"target_client\":\"" + s1 + "\",\"bu\xc5\xbf_id\":\"1-6\"}",
       "1-6", ""},
      {"U1",
       "{\"type\":\"request_device\",\"target_client\":\"" + s1 +
           "\",\"bus_id\":\"old\",\"Bus_Id\":\"1-7\",\"request_id\":null}",
       "1-7", ""},
      {"U1",
       "{\"type\":\"request_device\",\"target_client\":\"" + s1_escaped +
           "\",\"bus_id\":\"a\\u003cb\\\"c\\\\d\\te/f\\u00e9\\u2028\"}",
       "a\\u003cb\\\"c\\\\d\\te/f\xc3\xa9\\u2028", ""},
      // The sender's mode is not tested: a sharing client reaches another, and itself.
      {"S2", "{\"type\":\"request_device\",\"target_client\":\"" + s1 + "\",\"bus_id\":\"1-8\"}",
       "1-8", ""},
      {"S1", "{\"type\":\"request_device\",\"target_client\":\"" + s1 + "\",\"bus_id\":\"1-9\"}",
       "1-9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("payload: " + c.payload);
    size_t from = relay().Lines().size();
    ASSERT_TRUE(C(c.from).SendText(c.payload));
    EXPECT_EQ(Next(C("S1")), "{\"bus_id\":\"" + c.bus_written + "\",\"from_client\":\"" +
                                 Id(c.from) + "\",\"request_id\":\"" + c.request_id +
                                 "\",\"target_client\":\"" + s1 +
                                 "\",\"type\":\"request_device\"}\n");
    EXPECT_TRUE(Barrier(C(c.from)));
    EXPECT_TRUE(HubLines(from, Mark(c.from)).empty());
    ExpectAllQuiet();
  }
}

TEST_F(SignallingE2E, RequestDeviceGoesNowhereUnlessTheTargetSharesInTheGroup) {
  JoinAll({{"S1", "share"}, {"U1", "use"}, {"U2", "use"}});
  // A sharing client of another group carries the ID that the request names.
  JoinAll({{"S9", "share"}}, UniqueKey());
  const std::vector<std::string> payloads = {
      "{\"type\":\"request_device\",\"target_client\":\"" + Id("U2") + "\",\"bus_id\":\"1\"}",
      "{\"type\":\"request_device\",\"target_client\":\"" + Id("U1") + "\",\"bus_id\":\"1\"}",
      "{\"type\":\"request_device\",\"target_client\":\"nobody\",\"bus_id\":\"1\"}",
      "{\"type\":\"request_device\",\"bus_id\":\"1\"}",
      "{\"type\":\"request_device\",\"target_client\":\"" + Id("S9") + "\",\"bus_id\":\"1\"}",
      // A field of the wrong kind fails the record.
      "{\"type\":\"request_device\",\"target_client\":\"" + Id("S1") + "\",\"bus_id\":5}",
      "{\"type\":\"request_device\",\"target_client\":\"" + Id("S1") + "\",\"request_id\":[\"r\"]}",
  };
  for (const std::string& p : payloads) {
    SCOPED_TRACE("payload: " + p);
    size_t from = relay().Lines().size();
    ASSERT_TRUE(C("U1").SendText(p));
    ASSERT_TRUE(Barrier(C("U1")));
    EXPECT_TRUE(HubLines(from, Mark("U1")).empty());
    ExpectAllQuiet();
  }
}

TEST_F(SignallingE2E, GrantIsStoredLoggedAndPassedOnUnchanged) {
  JoinAll({{"S1", "share"}, {"S2", "share"}, {"U1", "use"}, {"U2", "use"}});
  struct Case {
    std::string from, to;  // `to` is the target_client, absent from the group for "G"
    std::string tid, bus;
    std::string payload;
  };
  auto grant = [&](const std::string& target_key, const std::string& to, const std::string& tid,
                   const std::string& bus) {
    return "{\"type\":\"device_granted\",\"" + target_key + "\":\"" + Id(to) + "\",\"bus_id\":\"" +
           bus + "\",\"tunnel_id\":\"" + tid +
           "\",\"request_id\":\"r1\",\"dev_id\":3,\"speed\":480,\"extra\":{\"k\":[true]} }\r\n";
  };
  const std::vector<Case> cases = {
      {"S1", "U1", Tid("plain"), "1-1", grant("target_client", "U1", Tid("plain"), "1-1")},
      {"S1", "U2", Tid("caps"), "1-2", grant("TARGET_CLIENT", "U2", Tid("caps"), "1-2")},
      // Neither mode is tested: a using client grants to another, a sharing one to a sharing one.
      {"U1", "U2", Tid("use"), "1-3", grant("target_client", "U2", Tid("use"), "1-3")},
      {"S1", "S2", Tid("share"), "1-4", grant("target_client", "S2", Tid("share"), "1-4")},
      // A target that is not connected: stored and logged, sent to nobody.
      {"S2", "G", Tid("ghost"), "1-5", grant("target_client", "G", Tid("ghost"), "1-5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("payload: " + c.payload);
    size_t from = relay().Lines().size();
    ASSERT_TRUE(C(c.from).SendText(c.payload));
    EXPECT_TRUE(Logged(CreatedLine(c.tid, Id(c.from), Id(c.to), c.bus), from));
    if (c.to != "G") {
      auto m = C(c.to).ReadMessage(10s);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->opcode, kOpText);
      EXPECT_EQ(m->data, c.payload);
    }
    EXPECT_TRUE(Barrier(C(c.from)));
    auto lines = HubLines(from, Mark(c.from));
    EXPECT_EQ(lines.size(), 1u);
    ExpectAllQuiet();
  }
  // Frames pass between the ends as the grants named them.
  ExpectFramePasses("U1", "S1", Tid("plain"));
  ExpectFramePasses("S1", "U2", Tid("caps"));
  ExpectFramePasses("U2", "U1", Tid("use"));
  ExpectFramePasses("S2", "S1", Tid("share"));
  // The tunnel to the absent target was stored: once a client of that ID joins, it is reached.
  JoinAll({{"G", "use"}});
  for (const char* name : {"S1", "S2", "U1", "U2"}) {
    EXPECT_EQ(Next(C(name)), "{\"type\":\"client_joined\",\"client_id\":\"" + Id("G") +
                                 "\",\"mode\":\"use\",\"name\":\"\"}\n");
  }
  ExpectFramePasses("S2", "G", Tid("ghost"));
  ExpectFramePasses("G", "S2", Tid("ghost"));
  ExpectAllQuiet();
}

TEST_F(SignallingE2E, GrantWithBadNumberIsDroppedWhole) {
  JoinAll({{"S", "share"}, {"U", "use"}});
  struct Case {
    const char* value;  // nullptr: the key is absent
    bool accepted;
  };
  const Case cases[] = {
      {"-1", false},
      {"4294967296", false},
      {"1.5", false},
      {"1e3", false},
      {"true", false},
      {"\"5\"", false},
      {"0", true},
      {"4294967295", true},
      {"null", true},
      {nullptr, true},
      {"18446744073709551616", false},
  };
  int n = 0;
  for (const char* field : {"dev_id", "speed"}) {
    for (const Case& c : cases) {
      const std::string tid = Tid("n" + std::to_string(++n));
      const std::string bus = "b" + std::to_string(n);
      std::string payload = "{\"type\":\"device_granted\",\"target_client\":\"" + Id("U") +
                            "\",\"bus_id\":\"" + bus + "\",\"tunnel_id\":\"" + tid + "\"";
      if (c.value != nullptr) payload += std::string(",\"") + field + "\":" + c.value;
      payload += "}";
      SCOPED_TRACE("payload: " + payload);
      size_t from = relay().Lines().size();
      ASSERT_TRUE(C("S").SendText(payload));
      if (c.accepted) {
        EXPECT_EQ(Next(C("U")), payload);
        EXPECT_TRUE(Logged(CreatedLine(tid, Id("S"), Id("U"), bus), from));
        ExpectFramePasses("U", "S", tid);
      } else {
        ASSERT_TRUE(Barrier(C("S")));
        EXPECT_TRUE(HubLines(from, Mark("S")).empty());
        ExpectAllQuiet();
        ExpectFrameDropped("U", tid);
        ExpectFrameDropped("S", tid);
      }
    }
  }
}

TEST_F(SignallingE2E, DenialIsPassedOnUnchangedAndMakesNoTunnel) {
  JoinAll({{"S", "share"}, {"U1", "use"}, {"U2", "use"}});
  const std::string tid = Tid("denied");
  const std::string denial = "{\"type\":\"device_denied\",\"Target_Client\":\"" + Id("U1") +
                             "\",\"bus_id\":\"1-1\",\"request_id\":\"r\",\"reason\":\"busy\","
                             "\"tunnel_id\":\"" +
                             tid + "\",\"more\":[{}]}\n";
  size_t from = relay().Lines().size();
  ASSERT_TRUE(C("S").SendText(denial));
  EXPECT_EQ(Next(C("U1")), denial);
  ASSERT_TRUE(Barrier(C("S")));
  EXPECT_TRUE(HubLines(from, Mark("S")).empty());
  ExpectAllQuiet();
  ExpectFrameDropped("U1", tid);

  // A denial whose record fails, or whose target is absent, reaches nobody.
  for (const std::string& p : std::vector<std::string>{
           "{\"type\":\"device_denied\",\"target_client\":\"" + Id("U1") + "\",\"reason\":5}",
           "{\"type\":\"device_denied\",\"target_client\":\"nobody\",\"reason\":\"x\"}",
       }) {
    SCOPED_TRACE("payload: " + p);
    from = relay().Lines().size();
    ASSERT_TRUE(C("S").SendText(p));
    ASSERT_TRUE(Barrier(C("S")));
    EXPECT_TRUE(HubLines(from, Mark("S")).empty());
    ExpectAllQuiet();
  }
}

TEST_F(SignallingE2E, ReleaseRemovesTheUsersTunnelAndIsRebuiltForTheTarget) {
  JoinAll({{"S", "share"}, {"T", "share"}, {"U", "use"}, {"V", "use"}});
  auto grant = [&](const std::string& tid, const std::string& bus, const std::string& share = "S") {
    size_t from = relay().Lines().size();
    std::string g = "{\"type\":\"device_granted\",\"target_client\":\"" + Id("U") +
                    "\",\"bus_id\":\"" + bus + "\",\"tunnel_id\":\"" + tid + "\"}";
    ASSERT_TRUE(C(share).SendText(g));
    EXPECT_EQ(Next(C("U")), g);
    EXPECT_TRUE(Logged(CreatedLine(tid, Id(share), Id("U"), bus), from));
  };
  auto relayed = [&](const std::string& bus, const std::string& from, const std::string& to) {
    return "{\"bus_id\":\"" + bus + "\",\"from_client\":\"" + Id(from) + "\",\"target_client\":\"" +
           to + "\",\"type\":\"release_device\"}\n";
  };
  auto closed_lines = [&](size_t from, size_t to) {
    std::vector<std::string> out;
    for (const std::string& l : HubLines(from, to)) {
      if (l.find("[hub] tunnel closed: ") != std::string::npos) out.push_back(l);
    }
    return out;
  };

  // The using end's release removes the tunnel; the target gets the rebuilt form, with the
  // sender's own ID as from_client and no other key carried over.
  grant(Tid("a"), "1-1");
  size_t from = relay().Lines().size();
  ASSERT_TRUE(
      C("U").SendText("{\"type\":\"release_device\",\"from_client\":\"evil\","
                      "\"target_client\":\"" +
                      Id("S") + "\",\"bus_id\":\"1-1\",\"request_id\":\"r\",\"x\":{}}"));
  EXPECT_EQ(Next(C("S")), relayed("1-1", "U", Id("S")));
  ASSERT_TRUE(Barrier(C("U")));
  auto lines = HubLines(from, Mark("U"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[hub] tunnel closed: " + Tid("a"))) << lines[0];
  ExpectFrameDropped("U", Tid("a"));
  ExpectFrameDropped("S", Tid("a"));

  // Nothing matches any more: nothing removed, the relayed release is still sent.
  from = relay().Lines().size();
  ASSERT_TRUE(C("U").SendText("{\"type\":\"release_device\",\"target_client\":\"" + Id("S") +
                              "\",\"bus_id\":\"1-1\"}"));
  EXPECT_EQ(Next(C("S")), relayed("1-1", "U", Id("S")));
  ASSERT_TRUE(Barrier(C("U")));
  EXPECT_TRUE(HubLines(from, Mark("U")).empty());

  // The sharing end's release removes nothing but still reaches its target.
  grant(Tid("b"), "2-2");
  from = relay().Lines().size();
  ASSERT_TRUE(C("S").SendText("{\"type\":\"release_device\",\"target_client\":\"" + Id("U") +
                              "\",\"bus_id\":\"2-2\"}"));
  EXPECT_EQ(Next(C("U")), relayed("2-2", "S", Id("U")));
  ASSERT_TRUE(Barrier(C("S")));
  EXPECT_TRUE(HubLines(from, Mark("S")).empty());
  ExpectFramePasses("U", "S", Tid("b"));
  ExpectFramePasses("S", "U", Tid("b"));

  // Another using member with the same bus id matches nothing of U's.
  from = relay().Lines().size();
  ASSERT_TRUE(C("V").SendText("{\"type\":\"release_device\",\"target_client\":\"" + Id("S") +
                              "\",\"bus_id\":\"2-2\"}"));
  EXPECT_EQ(Next(C("S")), relayed("2-2", "V", Id("S")));
  ASSERT_TRUE(Barrier(C("V")));
  EXPECT_TRUE(HubLines(from, Mark("V")).empty());
  ExpectFramePasses("U", "S", Tid("b"));

  // Bus ids repeat across sharing machines: a release removes only the tunnel whose sharing end
  // is its target, whichever way round.
  for (const auto& [target, other] :
       std::vector<std::pair<std::string, std::string>>{{"T", "S"}, {"S", "T"}}) {
    SCOPED_TRACE("release to " + target);
    const std::string kept = other == "S" ? Tid("b") : Tid("t");
    const std::string gone = target == "S" ? Tid("b") : Tid("t");
    if (target == "T") grant(Tid("t"), "2-2", "T");
    from = relay().Lines().size();
    ASSERT_TRUE(C("U").SendText("{\"type\":\"release_device\",\"target_client\":\"" + Id(target) +
                                "\",\"bus_id\":\"2-2\"}"));
    EXPECT_EQ(Next(C(target)), relayed("2-2", "U", Id(target)));
    auto got = closed_lines(from, Mark("U"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ends_with("[hub] tunnel closed: " + gone)) << got[0];
    ExpectFramePasses("U", other, kept);
    ExpectFrameDropped("U", gone);
    if (target == "T") grant(Tid("t"), "2-2", "T");
  }

  // A second grant of the same bus id to the same user by the same sharer (the user asked
  // again) replaces the first tunnel: the first is closed, frames go on the second only, and one
  // release removes it.
  grant(Tid("c1"), "3-3");
  from = relay().Lines().size();
  grant(Tid("c2"), "3-3");
  auto replaced = closed_lines(from, Mark("S"));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_TRUE(replaced[0].ends_with("[hub] tunnel closed: " + Tid("c1"))) << replaced[0];
  ExpectFrameDropped("U", Tid("c1"));
  ExpectFrameDropped("S", Tid("c1"));
  ExpectFramePasses("U", "S", Tid("c2"));
  ExpectFramePasses("S", "U", Tid("c2"));
  const std::string rel3 =
      "{\"type\":\"release_device\",\"target_client\":\"" + Id("S") + "\",\"bus_id\":\"3-3\"}";
  for (int i = 0; i < 2; ++i) {
    from = relay().Lines().size();
    ASSERT_TRUE(C("U").SendText(rel3));
    EXPECT_EQ(Next(C("S")), relayed("3-3", "U", Id("S")));
    ASSERT_TRUE(Barrier(C("U")));
    auto got = closed_lines(from, Mark("U"));
    ASSERT_EQ(got.size(), i == 0 ? 1u : 0u) << "release " << i;
    if (i == 0) {
      EXPECT_TRUE(got[0].ends_with("[hub] tunnel closed: " + Tid("c2"))) << got[0];
    }
  }
  ExpectFrameDropped("U", Tid("c2"));

  // Keys folded by case and long s match; a release that names no target, or an absent one,
  // names no sharing end and removes nothing.
  struct Release {
    std::string bus, payload;
    bool removes;  // and reaches S
  };
  const std::string s_id = Id("S");
  const std::vector<Release> releases = {
      {"4-4", "{\"type\":\"release_device\",\"target_client\":\"nobody\",\"bus_id\":\"4-4\"}",
       false},
      {"5-5", "{\"TYPE\":\"release_device\",\"TARGET_CLIENT\":\"" + s_id + "\",\"BUS_ID\":\"5-5\"}",
       true},
      {"6-6",
       "{\"type\":\"release_device\",\"target_client\":\"" + s_id + "\",\"bu\\u017f_id\":\"6-6\"}",
       true},
      {"7-7",
       "{\"type\":\"release_device\",\"TARGET_CLIENT\":\"" + s_id + "\",\"BU\xc5\xbf_ID\":\"7-7\"}",
       true},
      {"a-a", "{\"type\":\"release_device\",\"bus_id\":\"a-a\"}", false},
  };
  for (const Release& r : releases) {
    SCOPED_TRACE("payload: " + r.payload);
    const std::string tid = Tid("d" + r.bus.substr(0, 1));
    grant(tid, r.bus);
    from = relay().Lines().size();
    ASSERT_TRUE(C("U").SendText(r.payload));
    if (r.removes) {
      EXPECT_EQ(Next(C("S")), relayed(r.bus, "U", s_id));
    }
    ASSERT_TRUE(Barrier(C("U")));
    auto got = closed_lines(from, Mark("U"));
    ASSERT_EQ(got.size(), r.removes ? 1u : 0u);
    if (r.removes) {
      EXPECT_TRUE(got[0].ends_with("[hub] tunnel closed: " + tid)) << got[0];
      ExpectFrameDropped("U", tid);
    } else {
      ExpectFramePasses("U", "S", tid);
    }
    ExpectAllQuiet();
  }

  // A release whose target is in capitals and spelled with an escape reaches the target with
  // the keys in lower case.
  from = relay().Lines().size();
  ASSERT_TRUE(C("U").SendText("{\"Type\":\"release_device\",\"Target_client\":\"" + Id("S") +
                              "\",\"BUS_id\":\"\\u0038-8\"}"));
  EXPECT_EQ(Next(C("S")), relayed("8-8", "U", Id("S")));
  ASSERT_TRUE(Barrier(C("U")));
  ExpectAllQuiet();

  // A release whose record fails is dropped whole: nothing removed, nothing sent.
  grant(Tid("e"), "9-9");
  from = relay().Lines().size();
  ASSERT_TRUE(C("U").SendText("{\"type\":\"release_device\",\"target_client\":\"" + Id("S") +
                              "\",\"bus_id\":\"9-9\",\"Target_Client\":7}"));
  ASSERT_TRUE(Barrier(C("U")));
  EXPECT_TRUE(HubLines(from, Mark("U")).empty());
  ExpectAllQuiet();
  ExpectFramePasses("U", "S", Tid("e"));
}

// Client-controlled values are escaped in log lines, so a client cannot start a line of its
// own; each stays on one line.
TEST_F(SignallingE2E, ClientValuesAreEscapedInLogLines) {
  JoinAll({{"S", "share"}, {"U", "use"}});
  size_t from = relay().Lines().size();
  ASSERT_TRUE(C("S").SendText(
      "{\"type\":\"device_granted\",\"target_client\":\"" + Id("U") +
      "\",\"tunnel_id\":\"tun\\nnel\\tid\",\"bus_id\":\"1-1\\r\\n2000/01/01 00:00:00 x.cpp:1: "
      "[hub] forged\\\\\\u0001\\u007f\"}"));
  Next(C("U"));
  ASSERT_TRUE(Barrier(C("S")));
  auto lines = HubLines(from, Mark("S"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "[hub] tunnel created: tun\\nnel\\tid (share=" + Id("S") + ", use=" + Id("U") +
      ", device=1-1\\r\\n2000/01/01 00:00:00 x.cpp:1: [hub] forged\\\\\\x01\\x7f)"))
      << lines[0];

  from = relay().Lines().size();
  ASSERT_TRUE(C("U").SendText("{\"type\":\"bad\\n[hub] forged\\u0000\\u001b\\t\\\\\"}"));
  ASSERT_TRUE(Barrier(C("U")));
  lines = HubLines(from, Mark("U"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[hub] unknown message type from " + Id("U") +
                                 ": bad\\n[hub] forged\\x00\\x1b\\t\\\\"))
      << lines[0];
}

// The lines that a client's messages cause are limited per client and kind: a burst writes a
// few lines a second, and those left out are counted in a line of their own, written at the
// latest once their second is over.
TEST_F(SignallingE2E, LinesThatClientsCauseAreLimitedAndCounted) {
  constexpr int kLinesPerSecond = 5;  // the relay's limit per client and kind
  constexpr int kBurst = 200;
  struct Case {
    std::string name, payload;
    std::string line;     // each line written begins with this and the sender's ID
    std::string counted;  // the count line: "[hub] N " + counted + ID + " suppressed"
  };
  const std::vector<Case> cases = {
      {"bad", "not json", "[hub] invalid message from ", "invalid message lines from "},
      {"utf", "{\"type\":\"device_list\",\"devices\":[],\"x\":\"\xff\"}",
       "[hub] invalid message from ", "invalid message lines from "},
      {"unk", "{\"type\":\"nothing\"}", "[hub] unknown message type from ",
       "unknown message type lines from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = c.name + "-u";
    JoinAll({{c.name, "share"}, {user, "use"}}, UniqueKey());
    const std::string id = Id(c.name);
    const size_t from = relay().Lines().size();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(C(c.name).SendText(c.payload));
    ASSERT_TRUE(Barrier(C(c.name)));
    ExpectAllQuiet();
    C(c.name).SendClose(1000);
    ASSERT_TRUE(relay().WaitForLine("[hub] client unregistered: id=" + id + " ", 20s, from));
    // An upper bound of the time between the first line and the last written.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    clients_.erase(c.name);
    EXPECT_EQ(Next(C(user)), "{\"type\":\"client_left\",\"client_id\":\"" + id + "\"}\n");

    // The last count comes once its second is over, the client gone or not.
    int written = 0;
    long long counted = 0;
    const std::string written_head = c.line + id + ": ";
    const std::string counted_tail = " " + c.counted + id + " suppressed";
    for (auto until = std::chrono::steady_clock::now() + 20s;
         written + counted < kBurst && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      written = 0;
      counted = 0;
      const std::vector<std::string> lines = relay().Lines();
      for (size_t i = from; i < lines.size(); ++i) {
        const std::string message = LogMessage(lines[i]);
        if (message.starts_with(written_head)) {
          written++;
        } else if (message.starts_with("[hub] ") && message.ends_with(counted_tail)) {
          const std::string n = message.substr(6, message.size() - 6 - counted_tail.size());
          ASSERT_FALSE(n.empty()) << message;
          ASSERT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << message;
          counted += std::stoll(n);
        }
      }
    }
    EXPECT_EQ(written + counted, kBurst) << written << " lines written";
    EXPECT_GE(written, 1);
    // Windows of one second each, the first begun with the first line.
    EXPECT_LE(written, kLinesPerSecond * (seconds + 1)) << "over " << seconds << " s";
  }
}

}  // namespace
}  // namespace tolvane::testing

#include "internal/relay/hub/hub_fixture_test.h"

namespace tolvane::relay {
namespace {

// ---- Signalling ----------------------------------------------------------------------------

// The population of every row: group A has two sharing and two using clients; group B reuses
// two of A's IDs; group C holds one client whose ID has a line break.
class SignallingTest : public HubTest {
 protected:
  void Build() {
    Reset();
    Add("A.s1", "s1", kHashA, "share");
    Add("A.s2", "s2", kHashA, "share");
    Add("A.u1", "u1", kHashA, "use");
    Add("A.u2", "u2", kHashA, "use");
    Add("B.s1", "s1", kHashB, "share");
    Add("B.u1", "u1", kHashB, "use");
    Add("C.e", "e\nvil", kHashC, "use");
    Settle();
  }
};

TEST_F(SignallingTest, SummaryTable) {
  const std::string list =
      "{ \"type\" : \"device_list\",\"devices\":[{\"bus_id\":\"1-1\",\"n\":{\"x\":[1,2]}}],"
      "\"Extra\":true}\n";
  const std::string released = R"({"type":"device_released","bus_id":"1-1"})";
  const std::string grant = Grant("u1", "1-1", kTunnel);
  const std::string denial =
      R"({"type":"device_denied","target_client":"u1","bus_id":"1-1","request_id":"r1",)"
      R"("reason":"busy","more":[1]})";
  const std::string relayed_request =
      "{\"bus_id\":\"1-1\",\"from_client\":\"u1\",\"request_id\":\"\",\"target_client\":\"s1\","
      "\"type\":\"request_device\"}\n";
  struct Case {
    std::string name, sender, data;
    Writes want;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"ping", "A.u1", R"({"type":"ping"})", {{"A.u1", {JSON("{\"type\":\"pong\"}\n")}}}, {}},
      {"ping, key in capitals",
       "A.u1",
       R"({"TYPE":"ping"})",
       {{"A.u1", {JSON("{\"type\":\"pong\"}\n")}}},
       {}},
      {"device_list from share",
       "A.s1",
       list,
       {{"A.u1", {Text(list)}}, {"A.u2", {Text(list)}}},
       {}},
      {"device_list from use", "A.u1", list, {}, {}},
      {"device_released from use", "A.u1", released, {{"A.u2", {Text(released)}}}, {}},
      {"device_released from share",
       "A.s2",
       released,
       {{"A.u1", {Text(released)}}, {"A.u2", {Text(released)}}},
       {}},
      {"request_device, spoofed from_client and extra keys",
       "A.u1",
       R"({"type":"request_device","target_client":"s1","bus_id":"1-1","from_client":"s2",)"
       R"("extra":{"a":1}})",
       {{"A.s1", {JSON(relayed_request)}}},
       {}},
      {"request_device, keys in capitals",
       "A.u1",
       R"({"Type":"request_device","TARGET_CLIENT":"s1","Bus_Id":"1-1","REQUEST_ID":"r9"})",
       {{"A.s1",
         {JSON("{\"bus_id\":\"1-1\",\"from_client\":\"u1\",\"request_id\":\"r9\","
               "\"target_client\":\"s1\",\"type\":\"request_device\"}\n")}}},
       {}},
      {"request_device to a use member",
       "A.u1",
       R"({"type":"request_device","target_client":"u2","bus_id":"1-1"})",
       {},
       {}},
      {"request_device to nobody",
       "A.u1",
       R"({"type":"request_device","target_client":"zz","bus_id":"1-1"})",
       {},
       {}},
      {"request_device to itself",
       "A.s1",
       R"({"type":"request_device","target_client":"s1","bus_id":"2-1","request_id":"q"})",
       {{"A.s1",
         {JSON("{\"bus_id\":\"2-1\",\"from_client\":\"s1\",\"request_id\":\"q\","
               "\"target_client\":\"s1\",\"type\":\"request_device\"}\n")}}},
       {}},
      {"request_device that fails to decode",
       "A.u1",
       R"({"type":"request_device","target_client":"s1","bus_id":5})",
       {},
       {}},
      {"device_granted",
       "A.s1",
       grant,
       {{"A.u1", {Text(grant)}}},
       {"[hub] tunnel created: 0123456789abcdef (share=s1, use=u1, device=1-1)"}},
      {"device_granted to a share member",
       "A.s1",
       Grant("s2", "1-1", kTunnel),
       {{"A.s2", {Text(Grant("s2", "1-1", kTunnel))}}},
       {"[hub] tunnel created: 0123456789abcdef (share=s1, use=s2, device=1-1)"}},
      {"device_granted to nobody",
       "A.s1",
       Grant("zz", "1-1", kTunnel),
       {},
       {"[hub] tunnel created: 0123456789abcdef (share=s1, use=zz, device=1-1)"}},
      {"device_granted, key in capitals, passed on as sent",
       "A.s1",
       R"({"type":"device_granted","Target_Client":"u1","tunnel_id":"t"})",
       {{"A.u1", {Text(R"({"type":"device_granted","Target_Client":"u1","tunnel_id":"t"})")}}},
       {"[hub] tunnel created: t (share=s1, use=u1, device=)"}},
      {"device_granted, values escaped in the log",
       "A.s1",
       R"({"type":"device_granted","target_client":"a\nb","bus_id":"\\","tunnel_id":"x\ry"})",
       {},
       {"[hub] tunnel created: x\\ry (share=s1, use=a\\nb, device=\\\\)"}},
      {"device_denied", "A.s1", denial, {{"A.u1", {Text(denial)}}}, {}},
      {"device_denied that fails to decode",
       "A.s1",
       R"({"type":"device_denied","target_client":"u1","reason":5})",
       {},
       {}},
      {"release_device",
       "A.u1",
       Release("s1", "1-1") + "\n",
       {{"A.s1", {JSON(RelayedRelease("1-1", "u1", "s1"))}}},
       {}},
      {"release_device to a use member, spoofed from_client",
       "A.u2",
       R"({"type":"release_device","target_client":"u1","from_client":"s1"})",
       {{"A.u1", {JSON(RelayedRelease("", "u2", "u1"))}}},
       {}},
      {"release_device to nobody", "A.u1", Release("zz", "1-1"), {}, {}},
      {"release_device that fails to decode",
       "A.u1",
       R"({"type":"release_device","target_client":"s1","bus_id":[]})",
       {},
       {}},
      {"not JSON", "A.u1", "not json", {}, {"[hub] invalid message from u1: *"}},
      {"type not a string", "A.u1", R"({"type":5})", {}, {"[hub] invalid message from u1: *"}},
      {"two objects", "A.u1", R"({"type":"ping"}{})", {}, {"[hub] invalid message from u1: *"}},
      {"invalid, sender escaped", "C.e", "[", {}, {"[hub] invalid message from e\\nvil: *"}},
      {"invalid, control byte shown escaped",
       "A.u1",
       "\x01\n",
       {},
       {"[hub] invalid message from u1: invalid character '\\x01'*"}},
      {"no type", "A.u1", "{}", {}, {"[hub] unknown message type from u1: "}},
      {"null", "A.u1", "null", {}, {"[hub] unknown message type from u1: "}},
      {"PING", "A.u1", R"({"type":"PING"})", {}, {"[hub] unknown message type from u1: PING"}},
      {"register",
       "A.u1",
       R"({"type":"register","hash":"h"})",
       {},
       {"[hub] unknown message type from u1: register"}},
      {"pong", "A.u1", R"({"type":"pong"})", {}, {"[hub] unknown message type from u1: pong"}},
      {"client_joined",
       "A.u1",
       R"({"type":"client_joined"})",
       {},
       {"[hub] unknown message type from u1: client_joined"}},
      {"unknown type, escaped",
       "C.e",
       R"({"type":"a\nb\\c\u0001"})",
       {},
       {"[hub] unknown message type from e\\nvil: a\\nb\\\\c\\x01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    SendText(c.sender, c.data);
    ExpectWrites(c.want);
    ExpectLogs(c.logs);
  }
}

TEST_F(SignallingTest, GrantThatFailsToDecodeChangesNothing) {
  struct Case {
    std::string value;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"-1", false},  {"4294967296", false}, {"1.5", false},
      {"1e3", false}, {"true", false},       {"\"5\"", false},
      {"0", true},    {"4294967295", true},  {"null", true},
      {"", true},  // the key left out
  };
  for (const char* field : {"dev_id", "speed"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(field) + "=" + c.value);
      Build();
      std::string grant =
          R"({"type":"device_granted","target_client":"u1","bus_id":"1-1","tunnel_id":")" +
          std::string(kTunnel) + "\"";
      if (!c.value.empty()) grant += ",\"" + std::string(field) + "\":" + c.value;
      grant += "}";
      SendText("A.s1", grant);
      if (c.decodes) {
        ExpectWrites({{"A.u1", {Text(grant)}}});
        ExpectLogs({"[hub] tunnel created: 0123456789abcdef (share=s1, use=u1, device=1-1)"});
      } else {
        ExpectWrites({});
        ExpectLogs({});
      }
      SendFrame("A.u1", kTunnel);  // routes only if the tunnel was stored
      ExpectWrites(c.decodes ? Writes{{"A.s1", {Binary(kTunnel)}}} : Writes{});
    }
  }
}

TEST_F(SignallingTest, ReleaseMatching) {
  Build();
  const std::string t1 = "tunnel-one-00001", t2 = "tunnel-two-00002", t3 = "tunnel-three-003",
                    tb = "tunnel-group-b-4";
  SendText("A.s1", Grant("u1", "1-1", t1));
  SendText("A.s1", Grant("u1", "1-1", t2));
  SendText("A.s2", Grant("u1", "2-2", t3));
  SendText("B.s1", Grant("u1", "9-9", tb));  // another group, same use ID
  Settle();

  // The sharing end does not remove the tunnel, but its release is relayed.
  SendText("A.s1", Release("u1", "1-1"));
  ExpectWrites({{"A.u1", {JSON(RelayedRelease("1-1", "s1", "u1"))}}});
  ExpectLogs({});

  // t2 took the place of t1 (same sharer, user and bus id): one release closes it, then none.
  SendText("A.u1", Release("s1", "1-1"));
  ExpectLogs({"[hub] tunnel closed: " + t2});
  SendText("A.u1", Release("s1", "1-1"));
  ExpectLogs({});
  ExpectWrites(
      {{"A.s1",
        {JSON(RelayedRelease("1-1", "u1", "s1")), JSON(RelayedRelease("1-1", "u1", "s1"))}}});
  SendFrame("A.s1", t1);
  SendFrame("A.s1", t2);
  ExpectWrites({});

  // The target names the sharing end: an absent one matches nothing; s2 closes t3.
  SendText("A.u1", Release("zz", "2-2"));
  ExpectLogs({});
  SendText("A.u1", Release("s2", "2-2"));
  ExpectLogs({"[hub] tunnel closed: " + t3});
  ExpectWrites({{"A.s2", {JSON(RelayedRelease("2-2", "u1", "s2"))}}});
  // The search stays in the sender's group: A's u1 cannot close the tunnel that B's s1 granted
  // to B's u1, whose release does.
  SendText("A.u1", Release("s1", "9-9"));
  ExpectLogs({});
  SendFrame("B.u1", tb);
  ExpectWrites({{"B.s1", {Binary(tb)}}, {"A.s1", {JSON(RelayedRelease("9-9", "u1", "s1"))}}});
  SendText("B.u1", Release("s1", "9-9"));
  ExpectLogs({"[hub] tunnel closed: " + tb});
  SendFrame("B.u1", tb);
  ExpectWrites({{"B.s1", {JSON(RelayedRelease("9-9", "u1", "s1"))}}});
}

// A grant by a sharer for a bus id that it has granted to the same user under another tunnel id
// (a user that lost its connection and asked again) replaces the older tunnel: it is closed and
// logged so, frames route on the new id only, and a release finds the live one. Grants that
// differ in the user, the bus id or the sharer keep every tunnel, as does a grant that stores
// nothing.
TEST_F(SignallingTest, AGrantAgainForTheSameUserAndBusIDReplacesTheOlderTunnel) {
  const std::string t1 = "tunnel-one-00001", t2 = "tunnel-two-00002", t3 = "tunnel-three-003";
  Build();
  const auto before = HubFigures().at("tolvane_tunnels");
  SendText("A.s1", Grant("u1", "1-1", t1));
  Settle();
  SendText("A.s1", Grant("u1", "1-1", t2));
  ExpectWrites({{"A.u1", {Text(Grant("u1", "1-1", t2))}}});
  ExpectLogs({"[hub] tunnel closed: " + t1,
              "[hub] tunnel created: " + t2 + " (share=s1, use=u1, device=1-1)"});
  EXPECT_EQ(HubFigures().at("tolvane_tunnels") - before, 1);
  SendFrame("A.u1", t1);
  SendFrame("A.s1", t1);
  ExpectWrites({});
  SendFrame("A.u1", t2 + "up");
  SendFrame("A.s1", t2 + "down");
  ExpectWrites({{"A.s1", {Binary(t2 + "up")}}, {"A.u1", {Binary(t2 + "down")}}});
  // The old id is gone: another client may grant it.
  SendText("A.s2", Grant("u2", "2-2", t1));
  ExpectLogs({"[hub] tunnel created: " + t1 + " (share=s2, use=u2, device=2-2)"});
  SendText("A.u2", Release("s2", "2-2"));
  Settle();
  // The user's release closes the live tunnel, and nothing is left.
  SendText("A.u1", Release("s1", "1-1"));
  ExpectLogs({"[hub] tunnel closed: " + t2});
  EXPECT_EQ(HubFigures().at("tolvane_tunnels"), before);
  Settle();

  // Another user, another bus id, another sharer, the same sharer's ID in another group: each
  // tunnel stays.
  SendText("A.s1", Grant("u1", "1-1", t1));
  SendText("A.s1", Grant("u2", "1-1", t2));
  SendText("A.s1", Grant("u1", "1-2", t3));
  SendText("A.s2", Grant("u1", "1-1", "tunnel-s2-00004"));
  SendText("B.s1", Grant("u1", "1-1", "tunnel-b-000005"));
  std::vector<std::string> logs = TakeLogs();
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](const std::string& l) { return l.starts_with("[hub] tunnel created"); }),
      5)
      << ::testing::PrintToString(logs);
  EXPECT_EQ(logs.size(), 5u);
  EXPECT_EQ(HubFigures().at("tolvane_tunnels") - before, 5);
  Settle();
  // A grant that stores nothing (its id is another client's) leaves the older tunnel be.
  SendText("A.s1", Grant("u1", "1-1", "tunnel-s2-00004"));
  ExpectLogs({"[hub] tunnel not stored: *"});
  SendFrame("A.u1", t1);
  ExpectWrites({{"A.s1", {Binary(t1)}}, {"A.u1", {Text(Grant("u1", "1-1", "tunnel-s2-00004"))}}});
  // Re-granting its own id for the same bus id replaces just that tunnel, as before.
  SendText("A.s1", Grant("u1", "1-1", t1));
  ExpectLogs({"[hub] tunnel created: " + t1 + " (share=s1, use=u1, device=1-1)"});
  EXPECT_EQ(HubFigures().at("tolvane_tunnels") - before, 5);
}

TEST_F(SignallingTest, UnregisterPurgesTheTunnelsOfItsGroupOnly) {
  Build();
  SendText("A.s1", Grant("u1", "1-1", "tunnel-a-0000001"));
  SendText("A.s1", Grant("u2", "1-2", "tunnel-a-0000002"));
  SendText("B.s1", Grant("u1", "1-1", "tunnel-b-0000003"));  // names "s1" in another group
  SendText("A.u2", Grant("s1", "1-3", "tunnel-a-0000004"));  // "s1" as use end
  SendText("A.u2", Grant("u1", "1-4", "tunnel-a-0000005"));  // does not name "s1"
  SendText("B.u1", Grant("s1", "1-5", "tunnel-b-0000006"));  // "s1" as use end, group B
  Settle();
  SendFrame("A.u2", "tunnel-a-0000004");
  ExpectWrites({{"A.s1", {Binary("tunnel-a-0000004")}}});
  SendFrame("B.u1", "tunnel-b-0000003");
  SendFrame("B.s1", "tunnel-b-0000006");
  ExpectWrites({{"B.s1", {Binary("tunnel-b-0000003")}}, {"B.u1", {Binary("tunnel-b-0000006")}}});

  // The log line follows the purge and the notices: it is written after the group's hold.
  const int writes_before = P("A.u1").conn->attempts() + P("A.u2").conn->attempts();
  int writes_at_log = -1;
  log::SetSink([&](std::string_view line) {
    if (line.find("client unregistered") != std::string_view::npos) {
      writes_at_log = P("A.u1").conn->attempts() + P("A.u2").conn->attempts() - writes_before;
    }
    std::lock_guard<std::mutex> l(log_mu_);
    logs_.push_back(Message(line));
  });
  hub_->Unregister(P("A.s1").client);
  EXPECT_EQ(writes_at_log, 2);
  ExpectLogs({"[hub] client unregistered: id=s1 name="});
  ExpectWrites(
      {{"A.u1", {JSON(Left("s1"))}}, {"A.u2", {JSON(Left("s1"))}}, {"A.s2", {JSON(Left("s1"))}}});

  // A's tunnels naming "s1" are gone; B's, which name a client of the same ID in B, stay.
  for (const char* t : {"tunnel-a-0000001", "tunnel-a-0000002"}) SendFrame("A.u1", t);
  for (const char* t : {"tunnel-a-0000002", "tunnel-a-0000004"}) SendFrame("A.u2", t);
  ExpectWrites({});
  SendFrame("B.u1", "tunnel-b-0000003");
  SendFrame("B.s1", "tunnel-b-0000006");
  ExpectWrites({{"B.s1", {Binary("tunnel-b-0000003")}}, {"B.u1", {Binary("tunnel-b-0000006")}}});
  SendFrame("A.u1", "tunnel-a-0000005");
  ExpectWrites({{"A.u2", {Binary("tunnel-a-0000005")}}});
}

// ---- Forwarding ----------------------------------------------------------------------------

class ForwardingTest : public HubTest {
 protected:
  void Build() {
    Reset();
    Add("G.s", "s", kHashA, "share");
    Add("G.u", "u", kHashA, "use");
    Add("G.t", "t", kHashA, "use");
    Add("H.u", "u", kHashB, "use");    // the use end's ID, in a group without "s"
    Add("K.s", "s", kHashC, "share");  // both end IDs in a third group
    Add("K.u", "u", kHashC, "use");
    Settle();
  }
};

TEST_F(ForwardingTest, Routing) {
  const std::string t = kTunnel;
  const std::string payload = t + std::string("\x00\xff payload", 10);
  struct Case {
    std::string name, granter, grant, sender, frame;
    Writes want;
  };
  const std::vector<Case> cases = {
      {"15 bytes is no frame", "G.s", Grant("u", "1", t), "G.u", t.substr(0, 15), {}},
      {"16 bytes is a frame", "G.s", Grant("u", "1", t), "G.u", t, {{"G.s", {Binary(t)}}}},
      {"use to share", "G.s", Grant("u", "1", t), "G.u", payload, {{"G.s", {Binary(payload)}}}},
      {"share to use", "G.s", Grant("u", "1", t), "G.s", payload, {{"G.u", {Binary(payload)}}}},
      {"third member", "G.s", Grant("u", "1", t), "G.t", payload, {}},
      {"unknown id", "G.s", Grant("u", "1", t), "G.u", kTunnel2 + std::string("x"), {}},
      {"self tunnel echoes",
       "G.s",
       Grant("s", "1", t),
       "G.s",
       payload,
       {{"G.s", {Binary(payload)}}}},
      {"other end missing from the sender's group", "G.s", Grant("u", "1", t), "H.u", payload, {}},
      // Both end IDs are in group K, but the tunnel belongs to G.
      {"tunnel of another group", "G.s", Grant("u", "1", t), "K.u", payload, {}},
      {"tunnel of another group, share end", "G.s", Grant("u", "1", t), "K.s", payload, {}},
      {"escaped tunnel id is stored decoded",
       "G.s",
       R"({"type":"device_granted","target_client":"u","tunnel_id":"\u0030123456789abc\u0064ef"})",
       "G.u",
       payload,
       {{"G.s", {Binary(payload)}}}},
      {"17-byte tunnel id never matches",
       "G.s",
       Grant("u", "1", t + "X"),
       "G.u",
       t + "X" + "payload",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    SendText(c.granter, c.grant);
    Settle();
    SendFrame(c.sender, c.frame);
    ExpectWrites(c.want);
    ExpectLogs({});
  }
}

TEST_F(ForwardingTest, FollowsTunnelTable) {
  Build();
  SendText("G.s", Grant("u", "1-1", kTunnel));
  Settle();
  SendFrame("G.s", kTunnel);
  ExpectWrites({{"G.u", {Binary(kTunnel)}}});
  // A second grant under the same id re-routes.
  SendText("G.s", Grant("t", "1-1", kTunnel));
  Settle();
  SendFrame("G.s", kTunnel);
  SendFrame("G.u", kTunnel);  // no longer an end
  ExpectWrites({{"G.t", {Binary(kTunnel)}}});
  // After the release the id routes nowhere.
  SendText("G.t", Release("s", "1-1"));
  Settle();
  SendFrame("G.s", kTunnel);
  SendFrame("G.t", kTunnel);
  ExpectWrites({});
}

// Every client value in a signalling log line is escaped and cut; the messages themselves
// pass unchanged.
TEST_F(SignallingTest, LogLinesEscapeAndCutClientValues) {
  const std::string c1 =
      "\xc2\x9b"
      "31m\xc2\x9d"
      "0;t\xe2\x80\xae\xe2\x80\xa8";  // raw in JSON
  const std::string shown = "\\xc2\\x9b31m\\xc2\\x9d0;t\\xe2\\x80\\xae\\xe2\\x80\\xa8";
  const std::string big(1 << 20, 'b');
  const std::string cut = std::string(237, 'b') + "...(+1048339 bytes)";
  struct Case {
    std::string name, sender, data, log;
  };
  const std::vector<Case> cases = {
      {"unknown type", "A.u1", "{\"type\":\"" + c1 + "\"}",
       "[hub] unknown message type from u1: " + shown},
      {"long unknown type", "A.u1", "{\"type\":\"" + big + "\"}",
       "[hub] unknown message type from u1: " + cut},
      // The reader's error shows the offending byte of a C1 control escaped.
      {"invalid message", "A.u1", c1, "[hub] invalid message from u1: invalid character '\\xc2'*"},
      {"grant", "A.s1", Grant(c1, c1, c1),
       "[hub] tunnel created: " + shown + " (share=s1, use=" + shown + ", device=" + shown + ")"},
      {"long grant refused", "A.s1", Grant("u1", big, big),
       "[hub] tunnel not stored: " + cut + " (share=s1, use=u1, device=" + cut +
           "): the client's tunnel ids, client ids and bus ids would exceed 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    SendText(c.sender, c.data);
    ExpectLogs({c.log});
    Settle();
  }

  // A name of 70 KB still reaches the other members whole.
  Build();
  const std::string name(70000, 'n');
  Add("A.n", "n\xc2\x9b", kHashA, "use", name);
  std::vector<Write> got = P("A.s1").conn->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], JSON(Joined("n\xc2\x9b", "use", name)));
  ExpectLogs({"[hub] client registered: id=n\\xc2\\x9b hash=group-ke..0001 mode=use name=" +
              std::string(239, 'n') + "...(+69761 bytes)"});
}

// ---- Tunnel ids, releases and what is passed on ---------------------------------------------

// A live tunnel id belongs to the client that granted it: a grant from any other client under
// that id is passed on but stores nothing; the granter may replace its own tunnel.
TEST_F(SignallingTest, TunnelIDBelongsToItsGranter) {
  const std::string inUse = "): tunnel id in use";
  struct Case {
    std::string name, sender, grant, target, log;
    std::string frameFrom;  // then sends a frame on the id
    Writes frameWant;
  };
  const std::vector<Case> cases = {
      {"another sharing client",
       "A.s2",
       Grant("u2", "1-1", kTunnel),
       "A.u2",
       "[hub] tunnel not stored: 0123456789abcdef (share=s2, use=u2, device=1-1" + inUse,
       "A.s1",
       {{"A.u1", {Binary(kTunnel)}}}},
      {"a using client naming itself",
       "A.u2",
       Grant("u2", "1-1", kTunnel),
       "A.u2",
       "[hub] tunnel not stored: 0123456789abcdef (share=u2, use=u2, device=1-1" + inUse,
       "A.u2",
       {}},
      {"the using end",
       "A.u1",
       Grant("s1", "1-1", kTunnel),
       "A.s1",
       "[hub] tunnel not stored: 0123456789abcdef (share=u1, use=s1, device=1-1" + inUse,
       "A.u1",
       {{"A.s1", {Binary(kTunnel)}}}},
      {"the granter replaces its own",
       "A.s1",
       Grant("u2", "1-2", kTunnel),
       "A.u2",
       "[hub] tunnel created: 0123456789abcdef (share=s1, use=u2, device=1-2)",
       "A.s1",
       {{"A.u2", {Binary(kTunnel)}}}},
      {"the granter's ID in another group",
       "B.s1",
       Grant("u1", "1-1", kTunnel),
       "B.u1",
       "[hub] tunnel created: 0123456789abcdef (share=s1, use=u1, device=1-1)",
       "A.s1",
       {{"A.u1", {Binary(kTunnel)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    SendText("A.s1", Grant("u1", "1-1", kTunnel));
    Settle();
    SendText(c.sender, c.grant);
    ExpectWrites({{c.target, {Text(c.grant)}}});
    ExpectLogs({c.log});
    SendFrame(c.frameFrom, kTunnel);
    ExpectWrites(c.frameWant);
  }

  // Once released, the id is free for another client.
  Build();
  SendText("A.s1", Grant("u1", "1-1", kTunnel));
  SendText("A.u1", Release("s1", "1-1"));
  Settle();
  SendText("A.s2", Grant("u2", "2-2", kTunnel));
  ExpectLogs({"[hub] tunnel created: 0123456789abcdef (share=s2, use=u2, device=2-2)"});
  SendFrame("A.u2", kTunnel);
  ExpectWrites({{"A.u2", {Text(Grant("u2", "2-2", kTunnel))}}, {"A.s2", {Binary(kTunnel)}}});
}

// A release removes only the tunnel whose using end is the sender, whose bus id matches and
// whose sharing end is the release's target: bus ids repeat across sharing machines.
TEST_F(SignallingTest, ReleaseNamesTheSharingEnd) {
  const std::string t1 = "tunnel-s1-u1-1-1", t2 = "tunnel-s2-u1-1-1", t3 = "tunnel-s1-u1-2-2",
                    t4 = "tunnel-s1-u2-1-1";
  struct Case {
    std::string sender, target, bus, closed;  // closed: the tunnel that goes, or none
  };
  const std::vector<Case> cases = {
      {"A.u1", "s1", "1-1", t1}, {"A.u1", "s2", "1-1", t2}, {"A.u1", "s1", "2-2", t3},
      {"A.u2", "s1", "1-1", t4}, {"A.u1", "s2", "2-2", ""}, {"A.u1", "zz", "1-1", ""},
      {"A.u2", "s2", "1-1", ""}, {"A.s1", "u1", "1-1", ""},
  };
  // Each tunnel, its using and its sharing end.
  const std::vector<std::array<std::string, 3>> tunnels = {
      {t1, "A.u1", "A.s1"}, {t2, "A.u1", "A.s2"}, {t3, "A.u1", "A.s1"}, {t4, "A.u2", "A.s1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender + " releases " + c.bus + " of " + c.target);
    Build();
    SendText("A.s1", Grant("u1", "1-1", t1));
    SendText("A.s2", Grant("u1", "1-1", t2));
    SendText("A.s1", Grant("u1", "2-2", t3));
    SendText("A.s1", Grant("u2", "1-1", t4));
    Settle();
    SendText(c.sender, Release(c.target, c.bus));
    ExpectLogs(c.closed.empty() ? std::vector<std::string>{}
                                : std::vector<std::string>{"[hub] tunnel closed: " + c.closed});
    Settle();
    Writes want;
    for (const auto& [t, use, share] : tunnels) {
      SendFrame(use, t);
      if (t != c.closed) want[share].push_back(Binary(t));
    }
    ExpectWrites(want);
  }
}

// A text message that is not valid UTF-8 is not passed on as received (standard clients fail
// their connection on it); what the relay decodes and writes anew is handled as before.
TEST_F(SignallingTest, TextPassedOnOnlyAsValidUTF8) {
  const std::string notUtf8 = "[hub] invalid message from *";
  auto list = [](std::string_view v) {
    return R"({"type":"device_list","devices":[{"bus_id":")" + std::string(v) + R"("}]})";
  };
  struct Case {
    std::string name, sender, data;
    Writes want;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"device_list, a stray byte", "A.s1", list("1\xff"), {}, {notUtf8}},
      {"device_list, an encoded surrogate", "A.s1", list("\xed\xa0\x80"), {}, {notUtf8}},
      {"device_list, an overlong form", "A.s1", list("\xc0\xaf"), {}, {notUtf8}},
      {"device_list, a cut sequence", "A.s1", list("\xe2\x82"), {}, {notUtf8}},
      {"device_list, past U+10FFFF", "A.s1", list("\xf4\x90\x80\x80"), {}, {notUtf8}},
      {"device_list, a byte past many ASCII ones",
       "A.s1",
       list(std::string(40, 'a') + "\x80"),
       {},
       {notUtf8}},
      {"device_list, valid characters",
       "A.s1",
       list("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
       {{"A.u1", {Text(list("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"))}},
        {"A.u2", {Text(list("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"))}}},
       {}},
      {"device_list from a using client", "A.u1", list("\xff"), {}, {}},
      {"device_released",
       "A.s1",
       "{\"type\":\"device_released\",\"bus_id\":\"\xff\"}",
       {},
       {notUtf8}},
      {"device_granted", "A.s1", Grant("u1", "\xff", kTunnel), {}, {notUtf8}},
      {"device_denied",
       "A.s1",
       "{\"type\":\"device_denied\",\"target_client\":\"u1\",\"reason\":\"\xfe\"}",
       {},
       {notUtf8}},
      {"request_device is written anew",
       "A.u1",
       "{\"type\":\"request_device\",\"target_client\":\"s1\",\"bus_id\":\"1\xff\"}",
       {{"A.s1",
         {JSON("{\"bus_id\":\"1\xef\xbf\xbd\",\"from_client\":\"u1\",\"request_id\":\"\","
               "\"target_client\":\"s1\",\"type\":\"request_device\"}\n")}}},
       {}},
      {"release_device is written anew",
       "A.u1",
       "{\"type\":\"release_device\",\"target_client\":\"s1\",\"bus_id\":\"1\xff\"}",
       {{"A.s1", {JSON(RelayedRelease("1\xef\xbf\xbd", "u1", "s1"))}}},
       {}},
      {"ping",
       "A.u1",
       "{\"type\":\"ping\",\"x\":\"\xff\"}",
       {{"A.u1", {JSON("{\"type\":\"pong\"}\n")}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    SendText(c.sender, c.data);
    ExpectWrites(c.want);
    ExpectLogs(c.logs);
  }
  // A grant dropped for its bytes stores no tunnel.
  Build();
  SendText("A.s1", Grant("u1", "\xff", kTunnel));
  SendFrame("A.u1", kTunnel);
  ExpectWrites({});
  EXPECT_EQ(TakeLogs(),
            (std::vector<std::string>{"[hub] invalid message from s1: text is not valid UTF-8"}));
}

// ---- Log lines that clients cause ------------------------------------------------------------

// Each client may cause a few lines of each kind per second; the rest are counted, and the
// count is written before the next line of that kind or once the second is over.
TEST_F(SignallingTest, ClientLogLinesAreRateLimited) {
  struct Case {
    std::string name, sender, data, line, suppressed, other;  // other: a line of the other kind
  };
  const std::vector<Case> cases = {
      {"invalid message", "A.u1", "not json", "[hub] invalid message from u1: *",
       "invalid message lines from u1 suppressed", R"({"type":"zz"})"},
      {"not UTF-8", "A.s1", "{\"type\":\"device_list\",\"x\":\"\xff\"}",
       "[hub] invalid message from s1: text is not valid UTF-8",
       "invalid message lines from s1 suppressed", R"({"type":"zz"})"},
      {"unknown type, sender escaped", "C.e", R"({"type":"zz"})",
       "[hub] unknown message type from e\\nvil: zz",
       "unknown message type lines from e\\nvil suppressed", "not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    auto send = [&](int n) {
      for (int i = 0; i < n; i++) SendText(c.sender, c.data);
    };
    send(8);
    ExpectLogs(std::vector<std::string>(5, c.line));
    Advance(999ms);
    send(1);
    hub_->FlushLogLimits();  // the second is not over: nothing to say yet
    ExpectLogs({});
    // Other clients, and the other kind of line, have budgets of their own.
    SendText("A.s2", c.data);
    SendText(c.sender, c.other);
    EXPECT_EQ(TakeLogs().size(), 2u);
    // A new second: a line of the other kind owes nothing of this kind's count...
    Advance(1s);
    SendText(c.sender, c.other);
    EXPECT_EQ(TakeLogs().size(), 1u);
    // ...which comes before this kind's next line.
    send(7);
    ExpectLogs({"[hub] 4 " + c.suppressed, c.line, c.line, c.line, c.line, c.line});
    // What is still owed is written once its second is over, whether or not a line comes: not
    // when the client leaves (a client that comes and goes would write a count each time).
    hub_->Unregister(P(c.sender).client);
    ExpectLogs({"[hub] client unregistered: id=*"});
    Advance(1s);
    hub_->FlushLogLimits();
    ExpectLogs({"[hub] 2 " + c.suppressed});
    hub_->FlushLogLimits();
    ExpectLogs({});
  }
}

}  // namespace
}  // namespace tolvane::relay

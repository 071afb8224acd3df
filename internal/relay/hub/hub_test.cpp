#include "internal/relay/hub/hub_fixture_test.h"

namespace tolvane::relay {
namespace {

// ---- Registration and presence -------------------------------------------------------------

TEST_F(HubTest, JoinNoticesReachOtherMembersOnly) {
  Add("a", "a", kHashA, "share", "Alpha");
  ExpectWrites({});  // the first member is alone and hears nothing
  ExpectLogs({"[hub] client registered: id=a hash=group-ke..0001 mode=share name=Alpha"});

  Add("b", "b", kHashA, "use", "Bee");
  ExpectWrites({{"a", {JSON(Joined("b", "use", "Bee"))}}});
  Add("x", "x", kHashB, "use", "Other group");
  ExpectWrites({});  // different keys never hear of each other
  Add("c", "c", kHashA, "use", "");
  ExpectWrites({{"a", {JSON(Joined("c", "use", ""))}}, {"b", {JSON(Joined("c", "use", ""))}}});

  hub_->Unregister(P("c").client);
  ExpectWrites({{"a", {JSON(Left("c"))}}, {"b", {JSON(Left("c"))}}});
  TakeLogs();
  hub_->Unregister(P("x").client);  // last of its group: logged, nobody told
  ExpectWrites({});
  ExpectLogs({"[hub] client unregistered: id=x name=Other group"});
}

TEST_F(HubTest, LastMemberLeavingRemovesGroup) {
  Add("a", "a", kHashA, "use");
  hub_->Unregister(P("a").client);
  ExpectLogs({"*", "[hub] client unregistered: id=a name="});
  // The group is gone: a second Unregister does nothing at all.
  hub_->Unregister(P("a").client);
  ExpectLogs({});
  // A later registration with that key starts afresh, alone.
  Add("b", "b", kHashA, "use");
  Add("c", "c", kHashA, "share");
  ExpectWrites({{"b", {JSON(Joined("c", "share", ""))}}});
}

// A client that registers with the ID of a live member takes its place (a reconnect): the old
// connection is evicted, nothing it still sends is handled in the group, and its departure
// leaves the new member, the tunnels naming the ID and the other members be.
TEST_F(HubTest, ReplacementUnderSameID) {
  Add("old", "a", kHashA, "use", "first");
  Add("b", "b", kHashA, "share");
  Add("c", "c", kHashB, "share");
  SendText("b", Grant("a", "1-1", kTunnel));
  Settle();

  Add("new", "a", kHashA, "use", "second");
  // Every member but the new one hears of "a" again; the replaced record hears nothing.
  ExpectWrites({{"b", {JSON(Joined("a", "use", "second"))}}});
  ExpectLogs({"[hub] client registered: id=a hash=group-ke..0001 mode=use name=second"});
  EXPECT_EQ(P("old").conn->evictions(), 1);
  EXPECT_EQ(P("old").conn->close_code(), 4000);
  EXPECT_EQ(P("old").conn->close_reason(), "replaced");
  EXPECT_EQ(P("new").conn->evictions() + P("b").conn->evictions(), 0);

  // Lookups by ID find the new record only, and the tunnel naming "a" is the new one's.
  SendText("b", R"({"type":"device_list"})");
  SendFrame("b", kTunnel);
  SendFrame("new", kTunnel);
  ExpectWrites(
      {{"new", {Text(R"({"type":"device_list"})"), Binary(kTunnel)}}, {"b", {Binary(kTunnel)}}});

  // Nothing the replaced client sends is handled in the group.
  SendFrame("old", kTunnel);
  SendText("old", R"({"type":"device_released","bus_id":"1-1"})");
  SendText("old", R"({"type":"request_device","target_client":"b","bus_id":"1-1"})");
  SendText("old", R"({"type":"device_denied","target_client":"b"})");
  SendText("old", Grant("b", "1-2", kTunnel2));
  SendText("old", Release("b", "1-1"));
  ExpectWrites({});
  ExpectLogs({});
  SendFrame("b", kTunnel2);
  SendFrame("b", kTunnel);
  ExpectWrites({{"new", {Binary(kTunnel)}}});

  // The old connection ends: nothing changes.
  hub_->Unregister(P("old").client);
  ExpectWrites({});
  ExpectLogs({});
  SendFrame("b", kTunnel);
  SendText("b", R"({"type":"device_list"})");
  ExpectWrites({{"new", {Binary(kTunnel), Text(R"({"type":"device_list"})")}}});

  // The new connection ends: its entry and the tunnel naming "a" go.
  hub_->Unregister(P("new").client);
  ExpectWrites({{"b", {JSON(Left("a"))}}});
  ExpectLogs({"[hub] client unregistered: id=a name=second"});
  SendFrame("b", kTunnel);
  hub_->Unregister(P("b").client);
  hub_->Unregister(P("new").client);  // gone already: nothing
  ExpectWrites({});
  ExpectLogs({"[hub] client unregistered: id=b name="});
}

TEST_F(HubTest, RegistrationLogLines) {
  struct Case {
    std::string hash, id, mode, name, want_registered, want_unregistered;
  };
  const std::vector<Case> cases = {
      {"abcdefghijklm", "id1", "use", "n",
       "[hub] client registered: id=id1 hash=abcdefgh..jklm "
       "mode=use name=n",
       "[hub] client unregistered: id=id1 name=n"},
      // A 64-byte key shows 12 of its bytes.
      {"01234567" + std::string(52, '-') + "wxyz", "id2", "share", "",
       "[hub] client registered: id=id2 hash=01234567..wxyz mode=share name=",
       "[hub] client unregistered: id=id2 name="},
      // Keys under 13 bytes would show whole: both pieces stay empty.
      {"abcdefghijkl", "id3", "use", "n", "[hub] client registered: id=id3 hash=.. mode=use name=n",
       "[hub] client unregistered: id=id3 name=n"},
      {"k", "id4", "use", "n", "[hub] client registered: id=id4 hash=.. mode=use name=n",
       "[hub] client unregistered: id=id4 name=n"},
      // Client-supplied strings cannot break or forge a line.
      {"\x01"
       "bcdefgh-middle-wx\n\\",
       "a\nb", "use", "x\\y\tz\x7f",
       "[hub] client registered: id=a\\nb hash=\\x01bcdefgh..wx\\n\\\\ mode=use "
       "name=x\\\\y\\tz\\x7f",
       "[hub] client unregistered: id=a\\nb name=x\\\\y\\tz\\x7f"},
      // Cut by bytes, even inside a multi-byte character; the halves are shown escaped.
      {"abcdefg\xc3\xa9-middle-\xc3\xa9xyz", "id5", "use", "",
       "[hub] client registered: id=id5 hash=abcdefg\\xc3..\\xa9xyz mode=use name=",
       "[hub] client unregistered: id=id5 name="},
      // C1 and bidirectional controls and separators, and a long name cut where its escaped
      // text, with the note of the cut, would pass 256 bytes.
      {kHashA,
       "\xc2\x9b"
       "2J\xe2\x80\xae",
       "use", "\xe2\x80\xa8" + std::string(300, 'n'),
       "[hub] client registered: id=\\xc2\\x9b2J\\xe2\\x80\\xae hash=group-ke..0001 mode=use "
       "name=\\xe2\\x80\\xa8" +
           std::string(229, 'n') + "...(+71 bytes)",
       "[hub] client unregistered: id=\\xc2\\x9b2J\\xe2\\x80\\xae name=\\xe2\\x80\\xa8" +
           std::string(229, 'n') + "...(+71 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_registered);
    Reset();
    Peer& p = Add("p", c.id, c.hash, c.mode, c.name);
    hub_->Unregister(p.client);
    ExpectLogs({c.want_registered, c.want_unregistered});
  }
}

TEST_F(HubTest, FailedWriteDoesNotStopFanOut) {
  Add("s", "s", kHashA, "share");
  Add("u1", "u1", kHashA, "use");
  Add("u2", "u2", kHashA, "use");
  Add("u3", "u3", kHashA, "use");
  Settle();
  const int before = P("u2").conn->attempts();
  P("u2").conn->SetFail(true);
  const std::string list = R"({"type":"device_list"})";
  SendText("s", list);
  Add("n", "n", kHashA, "use");
  ExpectWrites({{"u1", {Text(list), JSON(Joined("n", "use", ""))}},
                {"u3", {Text(list), JSON(Joined("n", "use", ""))}},
                {"s", {JSON(Joined("n", "use", ""))}}});
  EXPECT_EQ(P("u2").conn->attempts() - before, 2);
}

// ---- Group isolation and bounds ------------------------------------------------------------

// A replaced client whose group has since emptied stores nothing and reaches nobody, so fresh
// clients that take the same IDs later find no tunnel they did not grant.
TEST_F(HubTest, ReplacedClientInEmptiedGroupStoresNothing) {
  Add("old", "a", kHashA, "share");
  Add("new", "a", kHashA, "share");
  hub_->Unregister(P("new").client);  // the group is empty now
  Settle();
  SendText("old", Grant("b", "1-1", kTunnel));
  SendText("old", Grant("a", "1-2", kTunnel2));
  hub_->Unregister(P("old").client);
  ExpectLogs({});
  ExpectWrites({});

  Add("a", "a", kHashA, "share");
  Add("b", "b", kHashA, "use");
  Settle();
  SendFrame("b", kTunnel);
  SendFrame("a", kTunnel);
  SendFrame("a", kTunnel2);
  ExpectWrites({});
  // A release by the fresh "b" finds nothing to close either.
  SendText("b", Release("a", "1-1"));
  ExpectLogs({});
}

// Unregister and release examine the tunnels that name their own client, however many other
// tunnels the hub holds.
TEST_F(HubTest, DepartureAndReleaseVisitOnlyTheirOwnTunnels) {
  for (int others : {10, 2000}) {
    SCOPED_TRACE(others);
    Reset();
    Add("s", "s", kHashA, "share");
    Add("u", "u", kHashA, "use");
    Add("x", "x", kHashA, "share");
    Add("bs", "s", kHashB, "share");  // the leaving client's ID in another group
    for (int i = 0; i < others; i++) {
      const std::string bus = std::to_string(i);
      SendText(i % 2 ? "x" : "bs", Grant(i % 2 ? "y" : "u", bus, "other-" + bus));
    }
    SendText("s", Grant("u", "1-1", "mine-1"));
    SendText("s", Grant("u", "1-2", "mine-2"));
    SendText("x", Grant("s", "1-3", "mine-3"));  // "s" as the use end
    Settle();

    uint64_t before = Visits();
    SendText("u", Release("s", "1-2"));
    EXPECT_LE(Visits() - before, 2u) << "release_device visited other tunnels";
    ExpectWrites({{"s", {JSON(RelayedRelease("1-2", "u", "s"))}}});
    before = Visits();
    hub_->Unregister(P("s").client);
    EXPECT_EQ(Visits() - before, 2u) << "Unregister visited other tunnels";
    ExpectLogs(
        {std::string("[hub] tunnel closed: mine-2"), "[hub] client unregistered: id=s name="});
    SendFrame("u", "mine-1");
    SendFrame("x", "mine-3");
    ExpectWrites({{"u", {JSON(Left("s"))}}, {"x", {JSON(Left("s"))}}});
  }
}

// A grant beyond one of the bounds on what a client ID keeps in its group stores nothing,
// leaves the table as it was, is logged and is passed on all the same.
TEST_F(HubTest, GrantsBeyondTheBoundsStoreNoTunnel) {
  auto tid = [](int i) {
    std::string t = "tunnel-" + std::to_string(i);
    t.resize(16, '.');
    return t;
  };
  const std::string kCount = "the client already has 1024 tunnels";
  const std::string kBytes =
      "the client's tunnel ids, client ids and bus ids would exceed 65536 bytes";
  Add("s", "s", kHashA, "share");
  Add("s2", "s2", kHashA, "share");
  Add("u", "u", kHashA, "use");
  Add("bs", "s", kHashB, "share");  // the same ID in another group has bounds of its own
  Add("bu", "u", kHashB, "use");
  SendText("s2", Grant("u", "2-2", tid(-1)));
  for (int i = 0; i < 1024; i++) SendText("s", Grant("u", "x-" + std::to_string(i), tid(i)));
  Settle();

  struct Case {
    std::string sender, grant, log_end;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"s", Grant("u", "1-1", tid(1024)), kCount, false},
      // The tunnel of another client under this id stays.
      {"s", Grant("u", "1-1", tid(-1)), kCount, false},
      {"s2", Grant("u", "2-3", tid(1025)), "", true},
      {"bs", Grant("u", "3-3", tid(1026)), "", true},
      // Replacing one of its own tunnels keeps the count.
      {"s", Grant("u", "1-9", tid(5)), "", true},
      // s2 keeps two tunnels of 16 + 1 + 3 bytes each; one more fills its 64 KiB exactly.
      {"s2", Grant("u", std::string(65536 - 16 - 1, 'b'), tid(1027)), kBytes, false},
      {"s2", Grant("u", std::string(65536 - 2 * 20 - 16 - 1, 'b'), tid(1027)), "", true},
      {"s2", Grant("u", "", tid(1028)), kBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant.substr(0, 120));
    SendText(c.sender, c.grant);
    const std::string target = c.sender == "bs" ? "bu" : "u";
    ExpectWrites({{target, {Text(c.grant)}}});
    std::vector<std::string> logs = TakeLogs();
    ASSERT_EQ(logs.size(), 1u);
    if (c.stored) {
      EXPECT_TRUE(logs[0].starts_with("[hub] tunnel created: ")) << logs[0];
    } else {
      EXPECT_TRUE(logs[0].starts_with("[hub] tunnel not stored: ")) << logs[0];
      EXPECT_TRUE(logs[0].ends_with(c.log_end)) << logs[0];
    }
  }
  SendFrame("u", tid(1024));
  ExpectWrites({});
  SendFrame("u", tid(-1));
  SendFrame("u", tid(1027));
  ExpectWrites({{"s2", {Binary(tid(-1)), Binary(tid(1027))}}});
  SendFrame("u", tid(5));
  ExpectWrites({{"s", {Binary(tid(5))}}});

  // A release makes room for one more; a departure for all of them.
  SendText("u", Release("s", "1-9"));
  SendText("s", Grant("u", "1-1", tid(2000)));
  SendText("s", Grant("u", "1-2", tid(2001)));
  ExpectLogs(
      {"[hub] tunnel closed: " + tid(5), "[hub] tunnel created: *", "[hub] tunnel not stored: *"});
  hub_->Unregister(P("s").client);
  Add("s", "s", kHashA, "share");
  Settle();
  SendText("s", Grant("u", "1-2", tid(2001)));
  ExpectLogs({"[hub] tunnel created: *"});
}

// The gauges follow joins, replacements, grants, releases and departures, and go back to where
// they were once the hub is gone; grants beyond the bounds are counted by reason.
TEST_F(HubTest, MetricsFollowTheHub) {
  const auto before = HubFigures();
  auto delta = [&](const std::string& name) { return HubFigures().at(name) - before.at(name); };
  auto tid = [](int i) {
    std::string t = "metric-" + std::to_string(i);
    t.resize(16, '.');
    return t;
  };
  Add("s", "s", kHashA, "share");
  Add("u", "u", kHashA, "use");
  Add("bs", "s", kHashB, "share");
  EXPECT_EQ(delta("tolvane_groups"), 2);
  EXPECT_EQ(delta("tolvane_clients{mode=\"share\"}"), 2);
  EXPECT_EQ(delta("tolvane_clients{mode=\"use\"}"), 1);
  // A replacement under another mode moves the client from one mode to the other.
  Add("bs", "s", kHashB, "use");
  EXPECT_EQ(delta("tolvane_clients{mode=\"share\"}"), 1);
  EXPECT_EQ(delta("tolvane_clients{mode=\"use\"}"), 2);

  SendText("s", Grant("u", std::string(65536, 'b'), tid(5)));
  for (int i = 0; i < 1025; i++) SendText("s", Grant("u", "1-" + std::to_string(i), tid(i)));
  SendText("u", Release("s", "1-0"));
  EXPECT_EQ(delta("tolvane_tunnels"), 1023);
  EXPECT_EQ(delta("tolvane_grants_not_stored_total{reason=\"tunnel_limit\"}"), 1);
  EXPECT_EQ(delta("tolvane_grants_not_stored_total{reason=\"byte_limit\"}"), 1);
  EXPECT_EQ(delta("tolvane_text_messages_total{type=\"device_granted\"}"), 1026);
  EXPECT_EQ(delta("tolvane_text_messages_total{type=\"release_device\"}"), 1);
  SendFrame("u", tid(7) + "x");
  SendFrame("u", tid(0) + "x");  // released
  EXPECT_EQ(delta("tolvane_tunnel_frames_forwarded_total"), 1);
  EXPECT_EQ(delta("tolvane_tunnel_bytes_forwarded_total"), 17);
  EXPECT_EQ(delta("tolvane_tunnel_frames_dropped_total{reason=\"no_tunnel\"}"), 1);

  hub_->Unregister(P("u").client);
  EXPECT_EQ(delta("tolvane_unregistrations_total"), 1);
  EXPECT_EQ(delta("tolvane_tunnels"), 0);
  Add("u2", "u2", kHashA, "use");
  SendText("s", Grant("u2", "1-1", tid(1)));
  EXPECT_EQ(delta("tolvane_tunnels"), 1);
  // The hub goes with its groups, members and tunnels.
  Reset();
  for (const char* g : {"tolvane_groups", "tolvane_tunnels", "tolvane_clients{mode=\"share\"}",
                        "tolvane_clients{mode=\"use\"}"}) {
    EXPECT_EQ(delta(g), 0) << g;
  }
}

// ---- Lock discipline -----------------------------------------------------------------------

// A forward parked inside its write holds the hub lock shared: other readers proceed.
TEST_F(HubTest, ReadersRunBesideParkedForward) {
  Add("s", "s", kHashA, "share");
  Add("u", "u", kHashA, "use");
  Add("s2", "s2", kHashB, "share");
  Add("u2", "u2", kHashB, "use");
  SendText("s", Grant("u", "1", kTunnel));
  SendText("s2", Grant("u2", "1", kTunnel2));
  Settle();
  P("u").conn->BlockNext();
  std::thread forward([&] { SendFrame("s", kTunnel); });
  ASSERT_TRUE(P("u").conn->WaitParked());
  SendFrame("s2", kTunnel2);
  SendText("s2", R"({"type":"device_list"})");
  ExpectWrites({{"u2", {Binary(kTunnel2), Text(R"({"type":"device_list"})")}}});
  P("u").conn->Release();
  forward.join();
  ExpectWrites({{"u", {Binary(kTunnel)}}});
}

// A registration parked inside a notice holds the hub lock exclusively; a "ping" is still
// answered, since the answer takes no hub lock.
TEST_F(HubTest, PingTakesNoHubLock) {
  Add("m", "m", kHashA, "use");
  Add("x", "x", kHashB, "use");
  Settle();
  P("m").conn->BlockNext();
  Peer n = MakePeer("n", kHashA, "use");
  std::thread reg([&] { hub_->Register(n.client); });
  ASSERT_TRUE(P("m").conn->WaitParked());
  std::thread ping([&] { SendText("x", R"({"type":"ping"})"); });
  EXPECT_TRUE(P("x").conn->WaitWrites(1, 30s)) << "the ping waited for the hub lock";
  P("m").conn->Release();
  reg.join();
  ping.join();
  ExpectWrites({{"x", {JSON("{\"type\":\"pong\"}\n")}}, {"m", {JSON(Joined("n", "use", ""))}}});
}

// The tunnel-created line is written with no hub lock held: while the grant is parked in the
// logger, an operation that needs the lock exclusively completes.
TEST_F(HubTest, GrantLogsWithoutHubLock) {
  Add("s", "s", kHashA, "share");
  Settle();
  std::mutex m;
  std::condition_variable cv;
  bool parked = false, release = false;
  log::SetSink([&](std::string_view line) {
    if (line.find("tunnel created") == std::string_view::npos) return;
    std::unique_lock<std::mutex> l(m);
    parked = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  std::thread grant([&] { SendText("s", Grant("u", "1", kTunnel)); });
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return parked; }));
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    SendText("s", Release("nobody", "1"));  // the group's lock held exclusively, logs nothing
    done = true;
    std::lock_guard<std::mutex> l(m);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return done.load(); }))
        << "the grant held the hub lock while logging";
    release = true;
    cv.notify_all();
  }
  grant.join();
  writer.join();
}

// ---- Groups and their locks ----------------------------------------------------------------

// A group inside a presence notice holds only its own lock: registrations, departures,
// signalling and frames of other groups go on meanwhile.
TEST_F(HubTest, OtherGroupsGoOnWhileAGroupIsInsideANotice) {
  const std::string list = R"({"type":"device_list"})";
  Peer joiner;
  struct Case {
    std::string name;
    std::function<void()> busy;  // writes a notice to "m" of group A
  };
  const std::vector<Case> cases = {
      {"join", [&] { hub_->Register(joiner.client); }},
      {"departure", [&] { hub_->Unregister(P("l").client); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Add("m", "m", kHashA, "use");
    Add("l", "l", kHashA, "use");
    Add("s", "s", kHashB, "share");
    Add("u", "u", kHashB, "use");
    joiner = MakePeer("n", kHashA, "use");
    SendText("s", Grant("u", "1-1", kTunnel));
    Settle();
    P("m").conn->BlockNext();
    std::thread busy(c.busy);
    ASSERT_TRUE(P("m").conn->WaitParked());
    auto elsewhere = std::async(std::launch::async, [&] {
      SendFrame("s", kTunnel);
      Peer v = MakePeer("v", kHashB, "use");
      hub_->Register(v.client);
      SendText("s", list);
      hub_->Unregister(v.client);
      Peer w = MakePeer("w", kHashC, "use");  // a group formed and gone
      hub_->Register(w.client);
      hub_->Unregister(w.client);
    });
    const bool done = elsewhere.wait_for(30s) == std::future_status::ready;
    P("m").conn->Release();
    busy.join();
    elsewhere.wait();
    EXPECT_TRUE(done) << "another group waited for the busy one";
    EXPECT_EQ(P("u").conn->Take(),
              (std::vector<Write>{Binary(kTunnel), JSON(Joined("v", "use", "")), Text(list),
                                  JSON(Left("v"))}));
    EXPECT_EQ(P("s").conn->Take(),
              (std::vector<Write>{JSON(Joined("v", "use", "")), JSON(Left("v"))}));
  }
}

// A group's entry outlives the member whose group key it was found under: when that member
// leaves or is replaced, and its record is gone, the group is still found by its key.
TEST_F(HubTest, GroupOutlivesTheMemberItWasFoundBy) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "left");
    Reset();
    {
      Peer first = MakePeer("a", std::string(kHashA), "share");  // the key's own copy
      hub_->Register(first.client);
      if (replace) {
        Add("b", "a", kHashA, "share");
        hub_->Unregister(first.client);
      } else {
        Add("b", "b", kHashA, "share");
        hub_->Unregister(first.client);
      }
    }
    Settle();
    Add("c", "c", kHashA, "use");
    ExpectWrites({{"b", {JSON(Joined("c", "use", ""))}}});
    hub_->Unregister(P("b").client);
    ExpectWrites({{"c", {JSON(Left(replace ? "a" : "b"))}}});
  }
}

// A broadcast is copied or encoded once: every recipient is handed the same buffer.
TEST_F(HubTest, BroadcastsShareOneBuffer) {
  const std::string list = R"({"type":"device_list","devices":[{"bus_id":"1-1"}]})";
  const std::string released = R"({"type":"device_released","bus_id":"1-1"})";
  Add("s", "s", kHashA, "share");
  Add("u1", "u1", kHashA, "use");
  Add("u2", "u2", kHashA, "use");
  Add("u3", "u3", kHashA, "use");
  Settle();
  Peer n = MakePeer("n", kHashA, "use");
  struct Case {
    std::string name;
    std::function<void()> send;
    std::vector<std::string> recipients;
    Write want;
  };
  const std::vector<Case> cases = {
      {"device_list", [&] { SendText("s", list); }, {"u1", "u2", "u3"}, Text(list)},
      {"device_released", [&] { SendText("u1", released); }, {"u2", "u3"}, Text(released)},
      {"client_joined",
       [&] { hub_->Register(n.client); },
       {"s", "u1", "u2", "u3"},
       JSON(Joined("n", "use", ""))},
      {"client_left",
       [&] { hub_->Unregister(n.client); },
       {"s", "u1", "u2", "u3"},
       JSON(Left("n"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, size_t> before;
    for (auto& [label, p] : peers_) before[label] = p.conn->shared().size();
    c.send();
    std::set<const std::string*> buffers;
    Writes want;
    for (const std::string& r : c.recipients) {
      want[r] = {c.want};
      std::vector<ClientConn::SharedPayload> got = P(r).conn->shared();
      ASSERT_EQ(got.size(), before[r] + 1) << r;
      buffers.insert(got.back().get());
    }
    ExpectWrites(want);
    EXPECT_EQ(buffers.size(), 1u);
  }
}

// Registrations, takeovers and departures are limited per group key and client ID, whatever
// connection causes them: a storm of connections taking one ID over and over logs a few lines a
// second. Other IDs, and the same ID in another group, have budgets of their own, and budgets
// no longer in use are forgotten.
TEST_F(HubTest, PresenceLogLinesAreLimitedPerClientID) {
  const std::string id(255, 'i');
  std::vector<Peer> storm;
  for (int i = 0; i < 50; i++) {
    storm.push_back(MakePeer(id, kHashA, "use", "n"));
    hub_->Register(storm.back().client);
    if (i == 0) continue;
    // What the server logs about the connection taken over, and its departure (which changes
    // nothing, and is not logged).
    if (hub_->AllowLine(*storm[i - 1].client, ClientLine::kTakeover)) {
      TOLVANE_LOG("[relay] dropping %s: replaced", id.c_str());
    }
    hub_->Unregister(storm[i - 1].client);
  }
  std::vector<std::string> got = TakeLogs();
  auto count = [&](std::string_view prefix) {
    return std::count_if(got.begin(), got.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("[hub] client registered: id=" + id), 5);
  EXPECT_EQ(count("[relay] dropping " + id), 5);
  EXPECT_EQ(got.size(), 10u) << ::testing::PrintToString(got);
  // Another ID, and this ID in another group, log as usual.
  Add("other", "other", kHashA, "use");
  Add("elsewhere", id, kHashB, "use");
  ExpectLogs({"[hub] client registered: id=other*", "[hub] client registered: id=" + id + "*"});

  // Once the second is over the counts are written, one line per kind; then the budgets that
  // were used are forgotten.
  Advance(1s);
  hub_->FlushLogLimits();
  ExpectLogs({"[hub] 45 client registered lines from " + id + " suppressed",
              "[hub] 44 takeover lines from " + id + " suppressed"});
  hub_->Unregister(storm.back().client);
  hub_->Unregister(P("other").client);
  hub_->Unregister(P("elsewhere").client);
  EXPECT_EQ(TakeLogs().size(), 3u);

  // Departures too: a client that comes and goes under one ID.
  for (int i = 0; i < 20; i++) {
    Peer p = MakePeer("c", kHashA, "use", "n");
    hub_->Register(p.client);
    hub_->Unregister(p.client);
  }
  EXPECT_EQ(TakeLogs().size(), 10u);
  Advance(1s);
  hub_->FlushLogLimits();
  ExpectLogs({"[hub] 15 client registered lines from c suppressed",
              "[hub] 15 client unregistered lines from c suppressed"});
}

// With departures left to the thread already handling its group's departures, the others
// return at once; that thread hands the rest on after its slice (here: after each departure),
// and the members hear every departure once, in the order the departures came.
TEST_F(HubTest, DeparturesWaitForNobodyAndKeepTheirOrder) {
  UseDeferringHub();
  Add("stay", "stay", "k", "use");
  for (int i = 0; i < 5; i++)
    Add(std::string("m").append(std::to_string(i)), std::string("m").append(std::to_string(i)), "k",
        "use");
  Settle();
  // m0's departure parks in its notice to "stay", holding the group.
  P("stay").conn->BlockNext();
  std::thread first([&] { hub_->Unregister(P("m0").client); });
  ASSERT_TRUE(P("stay").conn->WaitParked());
  // The later departures are queued behind it and return while the group is held.
  for (int i = 1; i < 5; i++)
    hub_->Unregister(P(std::string("m").append(std::to_string(i))).client);
  P("stay").conn->Release();
  first.join();
  // Each later departure is done in a turn of its own, handed on through `defer`.
  EXPECT_EQ(RunDeferred(), 4u);
  std::vector<Write> want;
  for (int i = 0; i < 5; i++)
    want.push_back(JSON(Left(std::string("m").append(std::to_string(i)))));
  EXPECT_EQ(P("stay").conn->Take(), want);
  // A member that is leaving hears of no departure after its own was asked for (m0's notice
  // may have reached it before).
  for (int i = 1; i < 5; i++) {
    for (const Write& w : P(std::string("m").append(std::to_string(i))).conn->Take()) {
      EXPECT_EQ(w, JSON(Left("m0"))) << "m" << i;
    }
  }
  // Nothing is left queued: the next departure is done at once.
  Add("late", "late", "k", "use");
  Settle();
  hub_->Unregister(P("late").client);
  EXPECT_EQ(P("stay").conn->Take(), std::vector<Write>{JSON(Left("late"))});
  EXPECT_EQ(RunDeferred(), 0u);
}

// A join into a group whose changes another thread is handling returns at once; it is done in
// its turn, after the departure before it, and its `done` says so.
TEST_F(HubTest, JoinWaitsForNobodyAndKeepsItsTurn) {
  UseDeferringHub();
  Add("stay", "stay", "k", "use");
  Add("gone", "gone", "k", "use");
  Settle();
  P("stay").conn->BlockNext();
  std::thread leaving([&] { hub_->Unregister(P("gone").client); });
  ASSERT_TRUE(P("stay").conn->WaitParked());
  Peer late = MakePeer("late", "k", "share");
  std::atomic<int> done{0};
  EXPECT_FALSE(hub_->Register(late.client, [&] { done++; }));
  P("stay").conn->Release();
  leaving.join();
  RunDeferred();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(P("stay").conn->Take(),
            (std::vector<Write>{JSON(Left("gone")), JSON(Joined("late", "share", ""))}));
  // Registered: its messages are handled in the group.
  hub_->HandleTextMessage(late.client, R"({"type":"device_list","devices":[]})");
  EXPECT_EQ(P("stay").conn->Take().size(), 1u);
  hub_->Unregister(late.client);
}

}  // namespace
}  // namespace tolvane::relay

// End-to-end tests of binary tunnel frames through the real relay binary: which frames pass
// (length, tunnel id as stored, the sender being one end, the other end in the sender's own
// group), that a frame arrives whole and unchanged as one binary message up to the 1 MiB read
// limit, and how the tunnel table changes routing (release, a second grant, a departing end).
//
// Every test uses its own group key, client IDs and tunnel ids, since clients of an earlier test
// may still be leaving while the next one runs.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/fixture.h"

namespace tolvane::testing {
namespace {

class ForwardingE2E : public GroupTest {
 protected:
  // `from` grants the tunnel `tid` (as written in JSON) to `to`; waits for the tunnel-created
  // line (`logged_tid`: the id as the log shows it; with `in_use`, the line saying that the id
  // belongs to another client and nothing was stored) and, when `to` is reached, for the grant.
  void Grant(const std::string& from, const std::string& to, const std::string& tid,
             bool to_reached = true, std::string logged_tid = "", bool in_use = false) {
    if (logged_tid.empty()) logged_tid = tid;
    size_t at = relay().Lines().size();
    std::string g = "{\"type\":\"device_granted\",\"target_client\":\"" + Id(to) +
                    "\",\"bus_id\":\"bus-" + to + "\",\"tunnel_id\":\"" + tid + "\"}";
    ASSERT_TRUE(C(from).SendText(g));
    std::string line =
        std::string(in_use ? "[hub] tunnel not stored: " : "[hub] tunnel created: ") + logged_tid +
        " (share=" + Id(from) + ", use=" + Id(to) + ", device=bus-" + to + ")" +
        (in_use ? ": tunnel id in use" : "");
    EXPECT_TRUE(relay()
                    .WaitForLine([&](std::string_view l) { return l.ends_with(line); }, 20s, at)
                    .has_value())
        << line;
    if (to_reached) {
      EXPECT_EQ(Next(C(to)), g);
    }
  }

  // Arbitrary bytes, zero bytes and 0xFF included.
  static std::string Payload(size_t n, unsigned seed) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>((i * 131 + seed * 7) % 256);
    return p;
  }
};

TEST_F(ForwardingE2E, FramesPassBothWaysByteForByte) {
  JoinAll({{"S", "share"}, {"U", "use"}, {"X", "use"}});
  const std::string t = Tid("t");
  Grant("S", "U", t);
  ExpectPasses("U", "S", t + Payload(300, 1));
  ExpectPasses("S", "U", t + Payload(70000, 2));
  ExpectPasses("S", "U", t + std::string(5, '\0'));
  // Exactly the id: a frame with an empty payload.
  ExpectPasses("U", "S", t);
  ExpectPasses("S", "U", t);
  // One byte short of an id: no frame.
  ExpectDropped("U", t.substr(0, 15));
  ExpectDropped("S", t.substr(0, 15));
  ExpectDropped("U", "");
  // A third member of the group carrying a valid id.
  ExpectDropped("X", t + "from a third member");
  // A frame whose first 16 bytes are no stored id; and one that differs in letter case.
  ExpectDropped("U", Tid("other") + "payload");
  std::string upper = t;
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  ExpectDropped("U", upper + "payload");
  // The frames of one end arrive in the order sent.
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(t + std::to_string(i) + Payload(i * 10, i));
    ASSERT_TRUE(C("U").SendBinary(sent.back()));
  }
  for (const std::string& f : sent) EXPECT_TRUE(Next(C("S")) == f);
}

TEST_F(ForwardingE2E, ReleaseStopsFramesAndSecondGrantMovesThem) {
  JoinAll({{"S1", "share"}, {"S2", "share"}, {"U1", "use"}, {"U2", "use"}});
  const std::string t = Tid("t");
  Grant("S1", "U1", t);
  ExpectPasses("U1", "S1", t + "before");

  // The release by the using end removes the tunnel: nothing passes either way.
  ASSERT_TRUE(C("U1").SendText("{\"type\":\"release_device\",\"target_client\":\"" + Id("S1") +
                               "\",\"bus_id\":\"bus-U1\"}"));
  EXPECT_NE(Next(C("S1")).find("\"type\":\"release_device\""), std::string::npos);
  ExpectDropped("U1", t + "after release");
  ExpectDropped("S1", t + "after release");

  // Granted again: the frames follow the ends of the latest grant that was stored.
  Grant("S1", "U1", t);
  ExpectPasses("S1", "U1", t + "regranted");
  // While the tunnel lives, its id belongs to S1: another client's grant under it is passed on
  // but moves nothing.
  Grant("S2", "U2", t, true, "", /*in_use=*/true);
  ExpectPasses("S1", "U1", t + "still the first share end");
  ExpectPasses("U1", "S1", t + "still the first use end");
  ExpectDropped("S2", t + "not an end");
  ExpectDropped("U2", t + "not an end");
  // S1 may replace its own tunnel: the use end moves.
  Grant("S1", "U2", t);
  ExpectDropped("U1", t + "old use end");
  ExpectPasses("S1", "U2", t + "new use end");
  ExpectPasses("U2", "S1", t + "new use end");
  // Once it is released, the id is free for another client's grant.
  ASSERT_TRUE(C("U2").SendText("{\"type\":\"release_device\",\"target_client\":\"" + Id("S1") +
                               "\",\"bus_id\":\"bus-U2\"}"));
  EXPECT_NE(Next(C("S1")).find("\"type\":\"release_device\""), std::string::npos);
  Grant("S2", "U2", t);
  ExpectDropped("S1", t + "old share end");
  ExpectDropped("U1", t + "old use end");
  ExpectPasses("S2", "U2", t + "new share end");
  ExpectPasses("U2", "S2", t + "new use end");
}

TEST_F(ForwardingE2E, TunnelWithOneClientAtBothEndsEchoes) {
  JoinAll({{"S", "share"}, {"U", "use"}});
  const std::string t = Tid("self");
  Grant("S", "S", t);  // the grant names its own sender and reaches it
  ExpectPasses("S", "S", t + Payload(1000, 3));
  ExpectPasses("S", "S", t);
  ExpectDropped("U", t + "not an end");
}

TEST_F(ForwardingE2E, TunnelIdIsMatchedInItsDecodedForm) {
  JoinAll({{"S", "share"}, {"U", "use"}});
  // Stored decoded: frames begin with the bytes the escapes stand for.
  const std::string decoded = "A" + tag_ + "\xc3\xa9" + std::string(13 - tag_.size(), 'x');
  ASSERT_EQ(decoded.size(), 16u);
  const std::string written = "\\u0041" + tag_ + "\\u00e9" + std::string(13 - tag_.size(), 'x');
  Grant("S", "U", written, true, decoded);
  ExpectPasses("U", "S", decoded + "payload");
  ExpectDropped("U", written.substr(0, 16) + "payload");

  // An id of 17 bytes is stored (and logged) but matches no frame: neither its first 16 bytes
  // nor the whole id.
  const std::string long_id = Tid("long") + "Z";
  Grant("S", "U", long_id);
  ExpectDropped("U", long_id);
  ExpectDropped("U", long_id + "payload");
  ExpectDropped("S", long_id.substr(0, 16));
  // Of 15 bytes: the same.
  const std::string short_id = Tid("short").substr(0, 15);
  Grant("S", "U", short_id);
  ExpectDropped("U", short_id + "p");
}

TEST_F(ForwardingE2E, FrameAtTheReadLimitArrivesAsOneBinaryFrame) {
  JoinAll({{"S", "share"}, {"U", "use"}});
  const std::string t = Tid("big");
  Grant("S", "U", t);
  for (const char* from : {"U", "S"}) {
    const std::string to = std::string(from) == "U" ? "S" : "U";
    const std::string frame = t + Payload(1048576 - 16, from[0]);
    ASSERT_TRUE(C(from).SendBinary(frame));
    auto f = C(to).ReadFrame(60s);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->rsv, 0);
    EXPECT_EQ(f->opcode, kOpBinary);
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->len_form, 64);
    EXPECT_EQ(f->payload.size(), 1048576u);
    EXPECT_TRUE(f->payload == frame);
  }
  EXPECT_TRUE(Barrier(C("U")));
  EXPECT_TRUE(Barrier(C("S")));
}

TEST_F(ForwardingE2E, RoutingNeverLeavesTheSendersGroup) {
  JoinAll({{"S", "share"}, {"V", "use"}});
  // "U" is registered only in another group.
  const std::string other = UniqueKey();
  JoinAll({{"U", "use"}, {"S2", "share"}}, other);
  const std::string t = Tid("t");
  Grant("S", "U", t, /*to_reached=*/false);
  ExpectDropped("S", t + "to the other group");
  // The other group's "U" is the use end by ID, but its group has no "S".
  ExpectDropped("U", t + "from the other group");
  ExpectDropped("S2", t + "third party");

  // The tunnel belongs to the first group: a client of ID "S" that joins the other group finds
  // both end IDs there, but no tunnel.
  auto s_other = Join(other, Id("S"), "share");
  ASSERT_NE(s_other, nullptr);
  for (const char* name : {"U", "S2"}) {
    EXPECT_NE(Next(C(name)).find("\"client_joined\",\"client_id\":\"" + Id("S") + "\""),
              std::string::npos);
  }
  clients_["S in other"] = std::move(s_other);
  ExpectDropped("U", t + "inside the other group");
  ExpectDropped("S in other", t + "back");
  ExpectDropped("S", t + "still not across");
}

TEST_F(ForwardingE2E, DepartingEndTakesItsTunnelsAlong) {
  JoinAll({{"S", "share"}, {"U", "use"}, {"W", "use"}});
  const std::string t = Tid("t");
  const std::string t2 = Tid("t2");
  Grant("S", "U", t);
  Grant("W", "S", t2);  // S is the use end of this one
  ExpectPasses("U", "S", t + "before");

  // S leaves; its tunnels go with it.
  size_t at = relay().Lines().size();
  clients_.at("S")->Close();
  clients_.erase("S");
  ASSERT_TRUE(relay().WaitForLine("[hub] client unregistered: id=" + Id("S") + " ", 20s, at));
  for (const char* name : {"U", "W"}) {
    EXPECT_EQ(Next(C(name)), "{\"type\":\"client_left\",\"client_id\":\"" + Id("S") + "\"}\n");
  }
  // A new client under the same ID finds neither tunnel.
  auto s = Join(hash_, Id("S"), "share");
  ASSERT_NE(s, nullptr);
  for (const char* name : {"U", "W"}) {
    EXPECT_NE(Next(C(name)).find("\"client_joined\",\"client_id\":\"" + Id("S") + "\""),
              std::string::npos);
  }
  clients_["S"] = std::move(s);
  ExpectDropped("U", t + "after departure");
  ExpectDropped("S", t + "after departure");
  ExpectDropped("W", t2 + "after departure");
  ExpectDropped("S", t2 + "after departure");
}

}  // namespace
}  // namespace tolvane::testing

// Presence through the real binary: who hears of a join or a departure, group isolation, the
// end and rebirth of a group, replacement of a member under the same ID, the escaping of
// announced names, and how a very long "client_joined" is split into frames.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fixture.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

std::string Joined(const std::string& id, const std::string& mode, const std::string& name) {
  return "{\"type\":\"client_joined\",\"client_id\":\"" + id + "\",\"mode\":\"" + mode +
         "\",\"name\":\"" + name + "\"}\n";
}

std::string Left(const std::string& id) {
  return "{\"type\":\"client_left\",\"client_id\":\"" + id + "\"}\n";
}

class PresenceTest : public RelayTest {
 protected:
  // The next message, which must be a text message.
  static std::string NextText(RawClient& c) {
    auto m = c.ReadMessage(20s);
    if (!m) {
      ADD_FAILURE() << "no message arrived";
      return "";
    }
    EXPECT_EQ(m->opcode, kOpText);
    return m->data;
  }

  // Ends `c` with a normal close and waits until the relay has logged its departure; the
  // message part of that line.
  static std::string Leave(RawClient& c, const std::string& id) {
    size_t from = relay().Lines().size();
    c.SendClose(1000);
    auto line = relay().WaitForLine("[hub] client unregistered: id=" + id + " ", 20s, from);
    if (!line) {
      ADD_FAILURE() << "no unregistered line for " << id;
      return "";
    }
    return LogMessage(*line);
  }
};

TEST_F(PresenceTest, SecondMemberIsAnnouncedToTheFirstOnly) {
  const std::string key = UniqueKey();
  auto a = Join(key, "alice", "share", "Alice");
  ASSERT_TRUE(a);
  EXPECT_TRUE(Barrier(*a)) << "the first member received something";
  auto b = Join(key, "bob", "use", "Bob");
  ASSERT_TRUE(b);
  EXPECT_EQ(NextText(*a), Joined("bob", "use", "Bob"));
  EXPECT_TRUE(Barrier(*b)) << "the newcomer received something";
  EXPECT_TRUE(Quiet(*a));
}

TEST_F(PresenceTest, DifferentKeysNeverHearOfEachOther) {
  const std::string k1 = UniqueKey(), k2 = UniqueKey();
  auto a = Join(k1, "same-id", "share", "A");
  ASSERT_TRUE(a);
  auto b = Join(k2, "other", "use", "B");
  ASSERT_TRUE(b);
  // The same ID in another group is no replacement either.
  auto c = Join(k2, "same-id", "use", "C");
  ASSERT_TRUE(c);
  EXPECT_EQ(NextText(*b), Joined("same-id", "use", "C"));
  EXPECT_TRUE(Barrier(*c));
  EXPECT_TRUE(Quiet(*a));
  EXPECT_EQ(Leave(*b, "other"), "[hub] client unregistered: id=other name=B");
  EXPECT_EQ(NextText(*c), Left("other"));
  // A later join in k1 is ordered after the departure above: if `a` had heard of it, that
  // notice would come first.
  auto d = Join(k1, "probe", "use", "D");
  ASSERT_TRUE(d);
  EXPECT_EQ(NextText(*a), Joined("probe", "use", "D"));
  EXPECT_TRUE(Barrier(*d));
  EXPECT_TRUE(Quiet(*a));
  EXPECT_TRUE(Quiet(*c));
}

TEST_F(PresenceTest, DepartureIsAnnouncedToTheRemainingMembers) {
  const std::string key = UniqueKey();
  auto a = Join(key, "m1", "share", "One");
  auto b = Join(key, "m2", "use", "Two");
  auto c = Join(key, "m3", "use", "Three");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(NextText(*a), Joined("m2", "use", "Two"));
  EXPECT_EQ(NextText(*a), Joined("m3", "use", "Three"));
  EXPECT_EQ(NextText(*b), Joined("m3", "use", "Three"));
  EXPECT_EQ(Leave(*c, "m3"), "[hub] client unregistered: id=m3 name=Three");
  EXPECT_EQ(NextText(*a), Left("m3"));
  EXPECT_EQ(NextText(*b), Left("m3"));
  EXPECT_TRUE(c->WaitForEof(20s));
  // A dropped connection is announced the same way.
  size_t from = relay().Lines().size();
  b->Close();
  ASSERT_TRUE(relay().WaitForLine("[hub] client unregistered: id=m2 name=Two", 20s, from));
  EXPECT_EQ(NextText(*a), Left("m2"));
  EXPECT_TRUE(Barrier(*a));
}

TEST_F(PresenceTest, LastMemberLeavingEndsTheGroup) {
  const std::string key = UniqueKey();
  auto a = Join(key, "first", "share", "F");
  auto b = Join(key, "second", "use", "S");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(NextText(*a), Joined("second", "use", "S"));
  EXPECT_EQ(Leave(*a, "first"), "[hub] client unregistered: id=first name=F");
  EXPECT_EQ(NextText(*b), Left("first"));
  EXPECT_EQ(Leave(*b, "second"), "[hub] client unregistered: id=second name=S");
  EXPECT_TRUE(b->WaitForEof(20s));
  // The key starts a new group: its first member hears of nobody.
  auto c = Join(key, "third", "use", "T");
  ASSERT_TRUE(c);
  EXPECT_TRUE(Barrier(*c));
  auto d = Join(key, "fourth", "share", "U");
  ASSERT_TRUE(d);
  EXPECT_EQ(NextText(*c), Joined("fourth", "share", "U"));
  EXPECT_TRUE(Barrier(*d));
  EXPECT_TRUE(Quiet(*c));
}

TEST_F(PresenceTest, ReplacementUnderTheSameId) {
  const std::string key = UniqueKey();
  auto a = Join(key, "a", "use", "A");
  auto x1 = Join(key, "x", "share", "Old");
  ASSERT_TRUE(a && x1);
  EXPECT_EQ(NextText(*a), Joined("x", "share", "Old"));

  // A second connection registers as "x": announced again to everyone but itself; the relay
  // closes the old connection, which hears nothing but a close frame of code 4000 and reason
  // "replaced" first, and no member hears that "x" left.
  const size_t replaced_at = relay().Lines().size();
  auto x2 = Join(key, "x", "share", "New");
  ASSERT_TRUE(x2);
  EXPECT_EQ(NextText(*a), Joined("x", "share", "New"));
  EXPECT_TRUE(Barrier(*x2));
  // What the replaced connection sends now is handled nowhere (the send may fail: it is closed).
  (void)x1->SendText("{\"type\":\"device_released\",\"bus_id\":\"from the old x\"}");
  std::optional<Frame> close = x1->ReadFrame(20s);
  ASSERT_TRUE(close.has_value()) << "the replaced connection got no close frame";
  EXPECT_EQ(close->opcode, kOpClose);
  EXPECT_EQ(close->CloseCode(), 4000);
  EXPECT_EQ(close->CloseReason(), "replaced");
  EXPECT_FALSE(x1->ReadMessage(20s).has_value()) << "the replaced connection received more";
  EXPECT_TRUE(x1->peer_closed());
  EXPECT_TRUE(relay().WaitForLine(
      "[relay] dropping x: replaced by a newer connection of the same client", 20s, replaced_at));

  // The new connection is "x": a later join reaches it, and no departure of "x" or release
  // from the old connection comes before that notice at `a`.
  auto b = Join(key, "b", "use", "B");
  ASSERT_TRUE(b);
  EXPECT_EQ(NextText(*a), Joined("b", "use", "B"));
  EXPECT_EQ(NextText(*x2), Joined("b", "use", "B"));
  ASSERT_TRUE(
      b->SendText("{\"type\":\"request_device\",\"target_client\":\"x\",\"bus_id\":\"1-1\","
                  "\"request_id\":\"r1\"}"));
  ASSERT_TRUE(Barrier(*b));
  EXPECT_EQ(NextText(*x2),
            "{\"bus_id\":\"1-1\",\"from_client\":\"b\",\"request_id\":\"r1\",\"target_client\":"
            "\"x\",\"type\":\"request_device\"}\n");
  EXPECT_TRUE(Barrier(*x2)) << "the new connection is gone or received something";
  EXPECT_TRUE(Quiet(*a));

  // When the new connection ends, "x" is announced as gone, once.
  EXPECT_EQ(Leave(*x2, "x"), "[hub] client unregistered: id=x name=New");
  EXPECT_EQ(NextText(*a), Left("x"));
  EXPECT_EQ(NextText(*b), Left("x"));
  EXPECT_TRUE(Barrier(*a));
  EXPECT_TRUE(Barrier(*b));
  // The old connection's end was no departure: the only one logged for "x" is the new one's.
  std::vector<std::string> lines = relay().Lines();
  int departures = 0;
  for (size_t i = replaced_at; i < lines.size(); ++i) {
    if (lines[i].find("[hub] client unregistered: id=x ") != std::string::npos) departures++;
  }
  EXPECT_EQ(departures, 1);
}

TEST_F(PresenceTest, NamesAreAnnouncedWithTheWritersEscapes) {
  const std::string key = UniqueKey();
  auto a = Join(key, "listener", "share");
  ASSERT_TRUE(a);
  // In the registration: < > & as they are, a tab as \t, an invalid UTF-8 byte, U+2028, a
  // solidus and DEL.
  const std::string name = "<b>&\\t\xFF/\xE2\x80\xA8\x7F\xC3\xA9";
  auto n = Join(key, "named", "use", name);
  ASSERT_TRUE(n);
  EXPECT_EQ(NextText(*a),
            Joined("named", "use", "\\u003cb\\u003e\\u0026\\t\xEF\xBF\xBD/\\u2028\x7F\xC3\xA9"));
  EXPECT_TRUE(Barrier(*n));
}

TEST_F(PresenceTest, LongAnnouncementsAreSplitIntoFrames) {
  struct Case {
    size_t payload;              // length of the whole "client_joined" message
    std::vector<size_t> frames;  // payload length of each frame on the wire
    std::vector<int> len_forms;  // how each length is encoded
  };
  const Case cases[] = {
      {70000, {65536, 70000 - 65536}, {64, 16}},
      {131100, {65536, 65536, 28}, {64, 64, 7}},
      {131101, {131101, 0}, {64, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string key = UniqueKey();
    auto a = Join(key, "reader", "use");
    ASSERT_TRUE(a);
    const size_t overhead = Joined("long", "share", "").size();
    const std::string name(c.payload - overhead, 'n');
    auto b = Join(key, "long", "share", name);
    ASSERT_TRUE(b);
    std::string whole;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      SCOPED_TRACE(i);
      auto f = a->ReadFrame(20s);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->opcode, i == 0 ? kOpText : kOpContinuation);
      EXPECT_EQ(f->fin, i + 1 == c.frames.size());
      EXPECT_EQ(f->rsv, 0);
      EXPECT_FALSE(f->masked);
      EXPECT_EQ(f->payload.size(), c.frames[i]);
      EXPECT_EQ(f->len_form, c.len_forms[i]);
      whole += f->payload;
    }
    EXPECT_EQ(whole.size(), c.payload);
    EXPECT_TRUE(whole == Joined("long", "share", name)) << "the joined message differs";
    EXPECT_TRUE(Barrier(*b));
    EXPECT_TRUE(Quiet(*a));
  }
}

}  // namespace
}  // namespace tolvane::testing

// The frame reader over one table of byte streams, each fed whole, one byte at a time, in
// random pieces, with a sink that stops after every event, and through DirectRoom /
// CommitDirect: every way must give the same events and the same fault.
#include "internal/websocket/frame.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/websocket/wire_test.h"

namespace tolvane::websocket {
namespace {

using wiretest::ClientFrame;
using wiretest::ClosePayload;
using wiretest::FrameShape;
using wiretest::Head64;
using wiretest::Pattern;
using Fault = FrameReader::Fault;

// 1,048,576 bytes, signed because StreamCase::limit and SetReadLimit take an int64_t. The limit
// cases use it as the limit and send kMiB + 1 bytes to be one byte over.
constexpr int64_t kMiB = 1 << 20;

// What the reader handed to its sink.
struct Event {
  bool message = true;
  int code = 0;  // MessageType for a message, the opcode for a control frame
  std::string data;
  // Member-wise comparison lets a whole vector of events be checked with one EXPECT_EQ, so kind,
  // code, payload bytes and order must all match.
  friend bool operator==(const Event&, const Event&) = default;
};

// A message's code is its MessageType, whose values 1 and 2 equal kOpText and kOpBinary. That is
// why the builders below can cast an opcode straight to MessageType.
Event Msg(MessageType t, std::string data) { return {true, static_cast<int>(t), std::move(data)}; }
Event Text(std::string data) { return Msg(MessageType::Text, std::move(data)); }
Event Binary(std::string data) { return Msg(MessageType::Binary, std::move(data)); }
Event Control(uint8_t opcode, std::string data) { return {false, opcode, std::move(data)}; }

// GoogleTest finds this by argument-dependent lookup when a comparison of events fails. Payloads
// run up to 1 MiB, so it prints size and hash, and the bytes themselves up to 32 of them; two
// payloads of equal size can still be told apart by their hashes.
void PrintTo(const Event& e, std::ostream* os) {
  *os << (e.message ? "message " : "control ") << e.code << " of " << e.data.size() << " bytes";
  uint32_t h = 2166136261u;
  // Going through uint8_t keeps a byte such as 0xff from being sign-extended to 0xffffffff where
  // char is signed, which would make the hash differ between platforms.
  for (char c : e.data) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  *os << " (hash " << std::hex << h << std::dec << ")";
  if (e.data.size() <= 32) *os << " \"" << ::testing::PrintToString(e.data) << "\"";
}

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kProtocol:
      return "protocol";
    case Fault::kTooBig:
      return "too big";
    case Fault::kTooBigNoClose:
      return "too big, no close";
    case Fault::kNoMemory:
      return "no memory";
  }
  return "?";
}

// Copies each payload into an Event, because the view it is given is valid during the call only.
// With stop_each it returns false after every event, which makes Feed come back with part of a
// piece unused; Drive then has to resume from there.
class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(bool stop_each) : stop_each_(stop_each) {}
  bool OnMessage(MessageType type, std::string_view data) override {
    events.push_back(Msg(type, std::string(data)));
    return !stop_each_;
  }
  bool OnControl(uint8_t opcode, std::string_view payload) override {
    events.push_back(Control(opcode, std::string(payload)));
    return !stop_each_;
  }
  std::vector<Event> events;

 private:
  bool stop_each_;
};

struct StreamCase {
  // Not explicit, and defaulted from the right, so that a table entry can be a braced list that
  // stops at the last value it needs. Left out, the values mean: no limit, no events, no fault, no
  // reason, and an end at a message boundary.
  StreamCase(std::string name_, std::string wire_ = {}, int64_t limit_ = 0,
             std::vector<Event> events_ = {}, Fault fault_ = Fault::kNone, std::string reason_ = {},
             bool complete_ = true)
      : name(std::move(name_)),
        wire(std::move(wire_)),
        limit(limit_),
        events(std::move(events_)),
        fault(fault_),
        reason(std::move(reason_)),
        complete(complete_) {}
  std::string name;
  std::string wire;
  int64_t limit;
  std::vector<Event> events;
  Fault fault;
  std::string reason;  // FaultReason(), for a protocol fault
  bool complete;       // without a fault: the stream ends at a message boundary
};

std::string F(uint8_t op, std::string_view payload, bool fin = true) {
  FrameShape s;
  s.fin = fin;
  return ClientFrame(op, payload, s);
}
// Builds frames that a correct client would not send. `rsv` holds the three reserved bits as they
// stand in the head: 4 is RSV1, 2 is RSV2, 1 is RSV3, so 5 sets RSV1 and RSV3.
std::string Raw(uint8_t op, std::string_view payload, bool fin, bool masked, uint8_t rsv) {
  FrameShape s;
  s.fin = fin;
  s.masked = masked;
  s.rsv = rsv;
  return ClientFrame(op, payload, s);
}

// Builds the table that the parameterized test runs over. A case's place in it becomes its test
// parameter, the number in front of its test name and part of its seed, so a case put in the
// middle renumbers those after it and changes their random pieces.
std::vector<StreamCase> Cases() {
  std::vector<StreamCase> c;
  // Clean messages of every size class, around the length encodings.
  for (size_t n : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536},
                   size_t{65537}, size_t{1} << 20}) {
    // 125 is the last length that fits the second byte of the head; 126 and 65535 are the ends of
    // the 16-bit form; from 65536 on the 64-bit form is needed.
    std::string p = Pattern(n, static_cast<unsigned>(n));
    c.push_back({"binary of " + std::to_string(n), F(kOpBinary, p), 0, {Binary(p)}});
  }
  {
    StreamCase s{"every size back to back, text and binary"};
    unsigned seed = 0;
    // `seed` is raised before the opcode is chosen, so odd seeds give text and even ones binary:
    // the first message is an empty text, the last an empty binary. That last one checks that a
    // frame without payload is delivered although no byte follows its head.
    for (size_t n : {0, 125, 126, 65535, 65536, 1 << 20, 7, 0}) {
      std::string p = Pattern(n, ++seed);
      uint8_t op = seed % 2 ? kOpText : kOpBinary;
      s.wire += F(op, p);
      s.events.push_back(Msg(static_cast<MessageType>(op), p));
    }
    c.push_back(s);
  }
  {
    StreamCase s{"longer length forms than needed"};
    // Five bytes would fit the short form. The reader is expected to accept the 16-bit and 64-bit
    // forms for them as well and to deliver the same message.
    for (int form : {16, 64}) {
      FrameShape shape;
      shape.len_form = form;
      s.wire += ClientFrame(kOpText, "short", shape);
      s.events.push_back(Text("short"));
    }
    c.push_back(s);
  }
  {
    StreamCase s{"mask keys are applied at every offset"};
    // The bytes of 0x01020304 all differ, so a slip in the mask position changes the result. 77 is
    // no multiple of 4 or 8, so bytes are left over beyond the eight-byte steps, and pieces cut
    // inside the payload must carry the mask position on.
    for (uint32_t key : {0u, 0xffffffffu, 0x01020304u}) {
      FrameShape shape;
      shape.key = key;
      std::string p = Pattern(77, key);
      s.wire += ClientFrame(kOpBinary, p, shape);
      s.events.push_back(Binary(p));
    }
    c.push_back(s);
  }
  // Control frames.
  c.push_back({"control frames",
               F(kOpPing, "") + F(kOpPing, std::string(125, 'p')) + F(kOpPong, "pong") +
                   F(kOpClose, "") + F(kOpClose, "x") + F(kOpClose, ClosePayload(1000)) +
                   F(kOpClose, ClosePayload(1003)) + F(kOpClose, ClosePayload(1007)) +
                   F(kOpClose, ClosePayload(1013)) + F(kOpClose, ClosePayload(3000)) +
                   F(kOpClose, ClosePayload(4999, "bye")) +
                   F(kOpClose, ClosePayload(1011, "\xc3\xa9\xf0\x9f\x98\x80")),
               0,
               {Control(kOpPing, ""), Control(kOpPing, std::string(125, 'p')),
                Control(kOpPong, "pong"), Control(kOpClose, ""), Control(kOpClose, "x"),
                Control(kOpClose, ClosePayload(1000)), Control(kOpClose, ClosePayload(1003)),
                Control(kOpClose, ClosePayload(1007)), Control(kOpClose, ClosePayload(1013)),
                Control(kOpClose, ClosePayload(3000)), Control(kOpClose, ClosePayload(4999, "bye")),
                Control(kOpClose, ClosePayload(1011, "\xc3\xa9\xf0\x9f\x98\x80"))}});
  // Fragmented messages with control frames between the fragments.
  {
    // The expected events put the three control frames before the text, since a message is handed
    // out when its last fragment is complete, while control frames go out as they come. The close
    // frame in the middle does not end the reader: the text and both later messages must still
    // arrive. Empty fragments appear as first, middle and last.
    std::string big = Pattern(150000, 3);
    c.push_back({"fragments with control frames between them",
                 F(kOpText, "abc", false) + F(kOpPing, "ping-1") + F(kOpContinuation, "", false) +
                     F(kOpPong, "pong-1") + F(kOpContinuation, big, false) +
                     F(kOpClose, ClosePayload(1001, "gone")) + F(kOpContinuation, "xyz") +
                     F(kOpBinary, "b", false) + F(kOpContinuation, "in") + F(kOpText, "", false) +
                     F(kOpContinuation, ""),
                 0,
                 {Control(kOpPing, "ping-1"), Control(kOpPong, "pong-1"),
                  Control(kOpClose, ClosePayload(1001, "gone")), Text("abc" + big + "xyz"),
                  Binary("bin"), Text("")}});
  }
  {
    std::string whole = Pattern(1 << 20, 4);
    StreamCase s{"1 MiB in fragments of every size class"};
    size_t at = 0;
    bool first = true;
    // The message opens with an empty fragment, and a ping carrying the fragment's size follows
    // each one. The listed sizes add up to 431,323 bytes, so the closing fragment after the loop
    // carries the remaining 617,253 and the FIN bit.
    for (size_t n : {0, 125, 126, 65535, 65536, 1, 300000}) {
      s.wire += F(first ? kOpBinary : kOpContinuation, whole.substr(at, n), false);
      s.wire += F(kOpPing, std::to_string(n));
      s.events.push_back(Control(kOpPing, std::to_string(n)));
      first = false;
      at += n;
    }
    s.wire += F(kOpContinuation, whole.substr(at));
    s.events.push_back(Binary(whole));
    c.push_back(s);
  }
  // The faults of a frame head, alone and together, in their fixed order.
  struct Head {
    // `b` holds the events that good frames ahead of the faulty one must still produce. Left out,
    // it means that nothing is handed out, as when the earlier frames only opened a message.
    Head(const char* n, std::string w, std::string r, std::vector<Event> b = {})
        : name(n), wire(std::move(w)), reason(std::move(r)), before(std::move(b)) {}
    const char* name;
    std::string wire;
    std::string reason;
    std::vector<Event> before;
  };
  // Rows with several faults pin the joined text. In "everything at once" rsv 5 gives RSV1 and
  // RSV3, 200 bytes are too long for a control frame, and FIN and mask are both missing: five
  // parts in the reader's order. Continuation and data faults depend on whether a fragmented
  // message is open, which is why those rows send good frames first.
  const std::vector<Head> heads = {
      {"RSV1", Raw(1, "x", true, true, 4), "RSV1 set"},
      {"RSV2", Raw(1, "x", true, true, 2), "RSV2 set"},
      {"RSV3", Raw(2, "x", true, true, 1), "RSV3 set"},
      {"every RSV bit", Raw(1, "x", true, true, 7), "RSV1 set, RSV2 set, RSV3 set"},
      {"RSV on a continuation", F(1, "a", false) + Raw(0, "b", true, true, 4), "RSV1 set"},
      {"RSV on a ping", Raw(9, "", true, true, 2), "RSV2 set"},
      {"continuation first", F(0, "x"), "continuation after FIN"},
      {"continuation after a whole fragmented message",
       F(1, "o", false) + F(0, "k") + F(0, "x"),
       "continuation after FIN",
       {Text("ok")}},
      {"continuation after a single-frame message",
       F(2, "m") + F(0, "x", false),
       "continuation after FIN",
       {Binary("m")}},
      {"data before FIN", F(1, "a", false) + F(2, "b"), "data before FIN"},
      {"data before FIN after a ping",
       F(2, "a", false) + F(9, "p") + F(1, "b", false),
       "data before FIN",
       {Control(kOpPing, "p")}},
      {"bad opcode 3", F(3, "x"), "bad opcode 3"},
      {"bad opcode 7", F(7, "x", false), "bad opcode 7"},
      {"bad opcode 11", F(11, ""), "bad opcode 11"},
      {"bad opcode 15 inside a message", F(1, "a", false) + F(15, "x"), "bad opcode 15"},
      {"long ping", F(9, std::string(126, 'x')), "len > 125 for control"},
      {"long close in the 64-bit form", Head64(0x88, 200), "len > 125 for control"},
      {"pong without FIN", F(10, "x", false), "FIN not set on control"},
      {"close without FIN inside a message", F(1, "a", false) + F(8, "", false),
       "FIN not set on control"},
      {"unmasked", Raw(1, "hello", true, false, 0), "bad MASK"},
      {"unmasked, only the first two bytes", std::string("\x81\x05", 2), "bad MASK"},
      {"unmasked ping between fragments", F(1, "a", false) + Raw(9, "p", true, false, 0),
       "bad MASK"},
      {"everything at once", Raw(8, std::string(200, 'x'), false, false, 5),
       "RSV1 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
      {"RSV, opcode and mask", Raw(15, "", true, false, 4), "RSV1 set, bad opcode 15, bad MASK"},
      {"continuation, RSV and mask", Raw(0, "x", true, false, 2),
       "RSV2 set, continuation after FIN, bad MASK"},
      {"data before FIN and unmasked", F(1, "a", false) + Raw(1, "b", true, false, 0),
       "data before FIN, bad MASK"},
      {"after good messages",
       F(1, "one") + F(9, "p") + F(2, "two") + Raw(2, "x", true, true, 4),
       "RSV1 set",
       {Text("one"), Control(kOpPing, "p"), Binary("two")}},
  };
  for (const Head& h : heads) {
    // Whatever follows the faulty frame is never looked at.
    c.push_back({std::string("head fault: ") + h.name, h.wire + F(1, "never"), 0, h.before,
                 Fault::kProtocol, h.reason});
  }
  // Close frames whose code or reason is not allowed.
  for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535}) {
    // The refused codes lie next to accepted ones: 1003, 1007, 1013, 3000 and 4999 pass in the
    // control frame case above, while 1004 to 1006, 1014 to 2999 at its ends, and 5000 fail here.
    // The text ahead must still be delivered, and the refused close frame must not reach the sink
    // as an event.
    c.push_back({"close code " + std::to_string(code),
                 F(kOpText, "a") + F(kOpClose, ClosePayload(code, "r")) + F(kOpText, "never"),
                 0,
                 {Text("a")},
                 Fault::kProtocol,
                 "bad close code " + std::to_string(code)});
  }
  // One kind of invalid UTF-8 each: a byte that cannot occur, a surrogate (U+D800), an overlong
  // form of "/", a three-byte sequence cut after two bytes, and a value beyond U+10FFFF
  // (U+110000).
  for (std::string bad :
       {std::string("ok\xff"), std::string("\xed\xa0\x80"), std::string("\xc0\xaf"),
        std::string("\xe2\x82"), std::string("\xf4\x90\x80\x80")}) {
    c.push_back({"close reason " + ::testing::PrintToString(bad),
                 F(kOpClose, ClosePayload(1000, bad)) + F(kOpText, "never"),
                 0,
                 {},
                 Fault::kProtocol,
                 "invalid utf8 payload in close frame"});
  }
  // The read limit: counted over every fragment of a message, at each frame head (before the
  // payload), never over control frames or earlier messages.
  {
    // The fragments hold 1,000, 500,000 and 547,576 bytes, exactly 1,048,576 together. A reader
    // that added the ping's 125 bytes, or carried the count over from the message before, would
    // report a fault here.
    std::string exact = Pattern(1 << 20, 9);
    c.push_back(
        {"limit: exactly the limit, whole and in fragments",
         F(kOpBinary, exact) + F(kOpText, exact.substr(0, 1000), false) +
             F(kOpPing, std::string(125, 'p')) +
             F(kOpContinuation, exact.substr(1000, 500000), false) +
             F(kOpContinuation, exact.substr(501000)) + F(kOpText, exact),
         kMiB,
         {Binary(exact), Control(kOpPing, std::string(125, 'p')), Text(exact), Text(exact)}});
    // The first 14 bytes are the whole head: two fixed bytes, eight of length, four of mask key.
    // The fault must come from these alone, without a single payload byte.
    c.push_back({"limit: one byte over, only the head sent",
                 F(kOpBinary, std::string(kMiB + 1, 'x')).substr(0, 14),
                 kMiB,
                 {},
                 Fault::kTooBig});
    c.push_back({"limit: one byte over, payload and all",
                 F(kOpText, "fine") + F(kOpBinary, std::string(kMiB + 1, 'x')),
                 kMiB,
                 {Text("fine")},
                 Fault::kTooBig});
    // 600,000 + 448,577 is 1,048,577, one over the limit. The second fragment is cut to its
    // 14-byte head, so the sum has to be checked there, with the length of the earlier fragment
    // remembered across the ping.
    c.push_back({"limit: the second fragment's head crosses it",
                 F(kOpText, std::string(600000, 'a'), false) + F(kOpPing, "p") +
                     F(kOpContinuation, std::string(448577, 'b')).substr(0, 14),
                 kMiB,
                 {Control(kOpPing, "p")},
                 Fault::kTooBig});
    // 10 + 0 does not exceed 10: the limit itself is allowed, and a message that has reached it
    // can still be closed by an empty fragment.
    c.push_back({"limit: an empty final fragment at the limit",
                 F(kOpText, "0123456789", false) + F(kOpContinuation, ""),
                 10,
                 {Text("0123456789")}});
    c.push_back(
        {"limit: a small limit, one byte over in the third fragment",
         F(kOpText, "0123", false) + F(kOpContinuation, "4567", false) + F(kOpContinuation, "89X"),
         10,
         {},
         Fault::kTooBig});
  }
  // A 64-bit length with its top bit set: no close frame, whatever the limit.
  c.push_back(
      {"length with the top bit", Head64(0x82, uint64_t{1} << 63), 0, {}, Fault::kTooBigNoClose});
  // This length is also over the 1 MiB limit, so the case fixes which test wins: the top bit is
  // looked at first, and the fault is kTooBigNoClose, not kTooBig.
  c.push_back({"length with every bit",
               F(kOpText, "a") + Head64(0x81, ~uint64_t{0}),
               kMiB,
               {Text("a")},
               Fault::kTooBigNoClose});
  c.push_back({"length with the top bit on a continuation",
               F(kOpBinary, "a", false) + Head64(0x00, uint64_t{1} << 63),
               0,
               {},
               Fault::kTooBigNoClose});
  // 2^63 - 1 is the counterpart of the case above: with the top bit clear, the ordinary limit
  // check applies and a close frame may be sent.
  c.push_back({"largest length without the top bit, over the limit",
               Head64(0x82, (uint64_t{1} << 63) - 1),
               kMiB,
               {},
               Fault::kTooBig});
  // Streams that end inside a frame: no event, no fault.
  c.push_back({"ends inside a head",
               F(kOpText, "ok") + F(kOpBinary, std::string(300, 'x')).substr(0, 3),
               0,
               {Text("ok")},
               Fault::kNone,
               "",
               false});
  // The 40,000 bytes kept are a 14-byte head and 39,986 of 70,000 payload bytes. A message is
  // handed out whole or not at all, so no event is expected, and the last argument says that the
  // stream does not end at a boundary.
  c.push_back({"ends inside a payload",
               F(kOpBinary, Pattern(70000)).substr(0, 40000),
               0,
               {},
               Fault::kNone,
               "",
               false});
  // The ping takes 10 bytes: six of head and mask key, four of payload. Eight are sent, so it is
  // cut after "pi" while a text message is open around it.
  c.push_back({"ends inside a ping",
               F(kOpText, "a", false) + F(kOpPing, "ping").substr(0, 8),
               0,
               {},
               Fault::kNone,
               "",
               false});
  return c;
}

// Built on the first call and kept, so the parameter range, the test names and the test bodies all
// index the same table, whatever order they ask for it in.
const std::vector<StreamCase>& AllCases() {
  static const std::vector<StreamCase> cases = Cases();
  return cases;
}

enum class Mode { kWhole, kBytes, kPieces, kStopEach, kDirect };

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kWhole:
      return "whole";
    case Mode::kBytes:
      return "one byte at a time";
    case Mode::kPieces:
      return "random pieces";
    case Mode::kStopEach:
      return "random pieces, the sink stopping after every event";
    case Mode::kDirect:
      return "random pieces and direct reads";
  }
  return "?";
}

struct Outcome {
  std::vector<Event> events;
  Fault fault = Fault::kNone;
  std::string reason;
  // Set by Drive when the reader ends without a fault; after a fault it stays false and says
  // nothing.
  bool boundary = false;
};

// Feeds `wire` to a fresh reader as `mode` says. Each piece is a heap block of its own size, so
// that a read past its end is caught by the address sanitizer.
Outcome Drive(const StreamCase& c, Mode mode, uint64_t seed) {
  // The outer loop cuts the wire into pieces, the inner one feeds a piece until it is used up, and
  // a fault ends both. The cuts come from `rng` alone, so the same case, mode and seed repeat the
  // same calls. A last step then checks that a fault is final or, without one, whether the stream
  // ended at a boundary.
  FrameReader r;
  r.SetReadLimit(c.limit);
  RecordingSink sink(mode == Mode::kStopEach);
  std::mt19937_64 rng(seed);
  auto piece_size = [&](size_t left) -> size_t {
    switch (mode) {
      case Mode::kWhole:
        return left;
      case Mode::kBytes:
        return 1;
      default: {
        // Mostly small pieces (heads split anywhere), now and then a large one.
        uint64_t k = rng() % 8;
        // Five times in eight a piece has 1 to 20 bytes, twice 1 to 3,000, once 1 to 200,000. The
        // size is at least 1, so each round makes progress, and it is cut to what is left of the
        // wire.
        size_t n = k < 5 ? 1 + rng() % 20 : k < 7 ? 1 + rng() % 3000 : 1 + rng() % 200000;
        return std::min(n, left);
      }
    }
  };
  const std::string& wire = c.wire;
  size_t pos = 0;
  while (pos < wire.size() && r.fault() == Fault::kNone) {
    if (mode == Mode::kDirect) {
      // With a minimum of 1 the direct way is open for the whole gathered payload; with 16 KiB it
      // closes near the end of a frame, and the rest goes through Feed. Choosing anew each round
      // mixes both ways within one frame, which checks that they share the mask position and the
      // byte counts.
      size_t min = rng() % 2 ? 1 : 16 << 10;
      std::span<char> room = r.DirectRoom(min);
      if (!room.empty()) {
        EXPECT_GE(room.size(), min);
        // Direct reads are made 64 times as large as pieces, so 20 bytes become 1,280. Both bounds
        // matter: the room ends where the frame's payload does at the latest, and the multiplied
        // size can pass the end of the wire.
        size_t n = std::min({room.size(), wire.size() - pos, piece_size(wire.size() - pos) * 64});
        std::memcpy(room.data(), wire.data() + pos, n);
        pos += n;
        (void)r.CommitDirect(n, sink);
        // Back to the loop's condition, which looks at the fault and the end of the wire. The
        // result of CommitDirect can be dropped, because in this mode the sink does not ask to
        // stop.
        continue;
      }
    }
    size_t n = piece_size(wire.size() - pos);
    // Feed unmasks in place, so it needs a copy rather than the shared case. The block is freed at
    // the end of the round, so a reader that kept a pointer into an earlier piece would also be
    // caught by the address sanitizer.
    std::unique_ptr<char[]> piece(new char[n]);
    std::memcpy(piece.get(), wire.data() + pos, n);
    size_t used = 0;
    while (used < n && r.fault() == Fault::kNone) {
      size_t before = sink.events.size();
      size_t took = r.Feed(piece.get() + used, n - used, sink);
      // The bytes used are already unmasked and taken; the next call must begin right after them,
      // or they would be read as new frames.
      used += took;
      if (r.fault() != Fault::kNone || used == n) break;
      // Only a sink that asked to stop leaves bytes unused, and only after an event.
      EXPECT_EQ(mode, Mode::kStopEach) << "Feed used " << took << " of " << n - used + took;
      // Without an event there is no reason for Feed to stop early, and calling it again might go
      // on forever. The run is given up with an empty outcome.
      if (sink.events.size() == before) {
        ADD_FAILURE() << "Feed stopped without an event or a fault";
        return {};
      }
    }
    pos += n;
  }
  Outcome out;
  out.fault = r.fault();
  out.reason = r.FaultReason();
  if (out.fault != Fault::kNone) {
    // A fault is final: nothing more is taken or handed out.
    size_t events = sink.events.size();
    std::string more = F(kOpText, "more");
    EXPECT_EQ(r.Feed(more.data(), more.size(), sink), 0u);
    EXPECT_EQ(sink.events.size(), events);
    EXPECT_TRUE(r.DirectRoom(1).empty());
  } else {
    // At a message boundary an empty text frame is one message of its own; inside a frame its
    // bytes would be taken as that frame's, inside a fragmented message it is a fault.
    size_t events = sink.events.size();
    std::string probe = F(kOpText, "");
    (void)r.Feed(probe.data(), probe.size(), sink);
    // One new event is not enough as proof. In "ends inside a ping" the first two bytes of the
    // probe complete the ping, which is one event too, but a control event; so the last event must
    // be the empty text itself.
    out.boundary = r.fault() == Fault::kNone && sink.events.size() == events + 1 &&
                   sink.events.back() == Text("");
    // Takes the probe's events out again, so that the outcome holds what the stream itself
    // produced.
    sink.events.resize(events);
  }
  out.events = std::move(sink.events);
  return out;
}

uint64_t BaseSeed() {
  // Chosen once per process, so all tests and the printed trace speak of the same seed.
  // TOLVANE_FRAME_SEED, read as a decimal number, replaces the random one.
  static const uint64_t seed = []() -> uint64_t {
    if (const char* s = std::getenv("TOLVANE_FRAME_SEED")) return std::strtoull(s, nullptr, 10);
    return std::random_device{}() * uint64_t{2654435761u} + std::random_device{}();
  }();
  return seed;
}

class FrameStreamTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FrameStreamTest, SameEventsAndFaultHoweverTheBytesArrive) {
  const StreamCase& c = AllCases()[GetParam()];
  // Adding the index gives each case its own cuts. The runs below are 1,000 apart, more than the
  // table has cases, so no two of them share a seed.
  const uint64_t base = BaseSeed() + GetParam();
  struct Run {
    Mode mode;
    uint64_t seed;
  };
  // The first two modes draw no random numbers, so their seed does not matter. The others run with
  // several seeds, each giving different cuts of the same bytes.
  const std::vector<Run> runs = {{Mode::kWhole, 0},
                                 {Mode::kBytes, 0},
                                 {Mode::kPieces, base},
                                 {Mode::kPieces, base + 1000},
                                 {Mode::kPieces, base + 2000},
                                 {Mode::kStopEach, base + 3000},
                                 {Mode::kDirect, base + 4000},
                                 {Mode::kDirect, base + 5000}};
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(ModeName(run.mode)) + ", seed " + std::to_string(run.seed) +
                 " (TOLVANE_FRAME_SEED=" + std::to_string(BaseSeed()) + " repeats the run)");
    Outcome got = Drive(c, run.mode, run.seed);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.fault, c.fault) << FaultName(got.fault) << " instead of " << FaultName(c.fault);
    EXPECT_EQ(got.reason, c.reason);
    // After a fault Drive does not probe for a boundary, so there is nothing to compare.
    if (c.fault == Fault::kNone) {
      EXPECT_EQ(got.boundary, c.complete);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameStreamTest, ::testing::Range(size_t{0}, AllCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // GoogleTest accepts letters, digits and underscores in a test name,
                           // and names must be unique. The index in front keeps two cases apart
                           // whose names become equal once other characters are replaced. The cast
                           // is needed because isalnum is undefined for negative values.
                           std::string name;
                           for (char ch : AllCases()[info.param].name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return std::to_string(info.param) + "_" + name;
                         });

// Random streams of whole and fragmented messages with control frames between the fragments,
// some of them ending in a fault, each fed in every way.
TEST(FrameReaderTest, RandomStreams) {
  const uint64_t seed = BaseSeed();
  SCOPED_TRACE("TOLVANE_FRAME_SEED=" + std::to_string(seed) + " repeats the run");
  std::mt19937_64 rng(seed);
  // Picks a size class first, then a size, so the edges of the length forms come up often: 120 to
  // 139 spans the step from 125 to 126, and 65,530 to 65,541 the step from 65,535 to 65,536.
  auto size = [&]() -> size_t {
    switch (rng() % 6) {
      case 0:
        return 0;
      case 1:
        return rng() % 126;
      case 2:
        return 120 + rng() % 20;
      case 3:
        return 65530 + rng() % 12;
      case 4:
        return rng() % 5000;
      default:
        return rng() % 200000;
    }
  };
  for (int n = 0; n < 60; ++n) {
    StreamCase c("random stream " + std::to_string(n));
    // About a third of the streams get a limit between 100,000 and 399,999 bytes. Fragments reach
    // almost 200,000, so some messages cross it and others stay below.
    const int64_t limit = rng() % 3 == 0 ? static_cast<int64_t>(100000 + rng() % 300000) : 0;
    c.limit = limit;
    int messages = 1 + static_cast<int>(rng() % 8);
    bool ended = false;
    for (int m = 0; m < messages && !ended; ++m) {
      const uint8_t op = rng() % 2 ? kOpText : kOpBinary;
      const int fragments = rng() % 3 == 0 ? 1 : 1 + static_cast<int>(rng() % 5);
      std::string whole;
      std::vector<Event> controls;
      for (int f = 0; f < fragments && !ended; ++f) {
        // The pattern seed differs for every fragment of a stream, as there are at most 8 messages
        // and 5 fragments: stream 2, message 3, fragment 4 gives 234. Mixed-up fragments would
        // then show in the bytes.
        std::string part = Pattern(size(), static_cast<unsigned>(n * 100 + m * 10 + f));
        FrameShape shape;
        shape.fin = f == fragments - 1;
        shape.key = static_cast<uint32_t>(rng());
        if (rng() % 8 == 0) shape.len_form = 64;
        whole += part;
        c.wire += ClientFrame(f == 0 ? op : kOpContinuation, part, shape);
        // Follows the reader's own count: the sum over the fragments of this message, with the
        // limit itself still allowed. The stream ends with the frame that crosses it, and the
        // unfinished message gets no event.
        if (limit > 0 && whole.size() > static_cast<size_t>(limit)) {
          c.fault = Fault::kTooBig;
          ended = true;
          break;
        }
        // Control frames go only after a fragment that is not the last, which places them inside
        // the message.
        if (!shape.fin && rng() % 2) {
          uint8_t cop = rng() % 2 ? kOpPing : kOpPong;
          std::string payload = Pattern(rng() % 126, static_cast<unsigned>(f));
          c.wire += F(cop, payload);
          controls.push_back(Control(cop, payload));
        }
      }
      // Controls come before their message, which is complete only at its last frame. They are
      // expected even when the message runs into the limit, since they were handed out before
      // that.
      for (Event& e : controls) c.events.push_back(std::move(e));
      if (!ended) c.events.push_back(Msg(static_cast<MessageType>(op), whole));
    }
    // The loop ended with a complete message, so the unmasked frame starts a new one properly and
    // the missing mask is its single fault; inside an open message "data before FIN" would be
    // reported too.
    if (!ended && rng() % 4 == 0) {
      c.wire += Raw(kOpBinary, "x", true, false, 0) + F(kOpText, "never");
      c.fault = Fault::kProtocol;
      c.reason = "bad MASK";
    }
    SCOPED_TRACE(c.name);
    for (Mode mode : {Mode::kWhole, Mode::kPieces, Mode::kStopEach, Mode::kDirect}) {
      SCOPED_TRACE(ModeName(mode));
      Outcome got = Drive(c, mode, rng());
      EXPECT_EQ(got.events, c.events);
      EXPECT_EQ(got.fault, c.fault) << FaultName(got.fault);
      EXPECT_EQ(got.reason, c.reason);
      // Stops at the first stream that fails, so the log shows one stream and mode instead of
      // everything that follows.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(FrameReaderTest, MessageThatArrivesWholeIsAViewIntoThePiece) {
  std::string wire = F(kOpText, "hello") + F(kOpBinary, Pattern(70000));
  FrameReader r;
  struct Sink final : FrameSink {
    bool OnMessage(MessageType, std::string_view d) override {
      // Keeping the views past the call works here because they point into `wire`, which belongs
      // to the test and outlives them.
      views.push_back(d);
      return true;
    }
    bool OnControl(uint8_t, std::string_view) override { return true; }
    std::vector<std::string_view> views;
  } sink;
  ASSERT_EQ(r.Feed(wire.data(), wire.size(), sink), wire.size());
  ASSERT_EQ(sink.views.size(), 2u);
  // Both ends of each view must lie within `wire`: this shows that no copy was handed out, even
  // for 70,000 bytes.
  for (std::string_view v : sink.views) {
    EXPECT_GE(v.data(), wire.data());
    EXPECT_LE(v.data() + v.size(), wire.data() + wire.size());
  }
  EXPECT_EQ(sink.views[0], "hello");
  EXPECT_EQ(r.HeldBytes(), 0u);  // nothing needed the message buffer
}

TEST(FrameReaderTest, MessageBufferIsGivenBackOnlyBetweenMessages) {
  FrameReader r;
  RecordingSink sink(false);
  std::string p = Pattern(200000, 5);
  std::string wire = F(kOpBinary, p.substr(0, 1000), false) + F(kOpContinuation, p.substr(1000));
  // The cut falls near byte 100,000, inside the payload of the second fragment, so the reader has
  // gathered part of a message when ReleaseIdle is called.
  size_t half = wire.size() / 2;
  ASSERT_EQ(r.Feed(wire.data(), half, sink), half);
  EXPECT_GT(r.HeldBytes(), 0u);
  r.ReleaseIdle();  // a message is being gathered: kept
  EXPECT_GT(r.HeldBytes(), 0u);
  ASSERT_EQ(r.Feed(wire.data() + half, wire.size() - half, sink), wire.size() - half);
  ASSERT_EQ(sink.events, std::vector<Event>{Binary(p)});
  r.ReleaseIdle();
  EXPECT_EQ(r.HeldBytes(), 0u);
  // Inside a control frame or a head, the buffer holds nothing of value and may go too.
  std::string again = F(kOpText, "a", false) + F(kOpContinuation, "b") + F(kOpPing, "xyz");
  // Holds back the last two bytes of the ping. The two-fragment text has been delivered from the
  // message buffer, and one payload byte of the ping has been read.
  ASSERT_EQ(r.Feed(again.data(), again.size() - 2, sink), again.size() - 2);
  r.ReleaseIdle();
  EXPECT_EQ(r.HeldBytes(), 0u);
  // The ping must still come out complete: its first byte is kept apart from the message buffer
  // that was just given back.
  ASSERT_EQ(r.Feed(again.data() + again.size() - 2, 2, sink), 2u);
  EXPECT_EQ(sink.events.back(), Control(kOpPing, "xyz"));
}

TEST(FrameReaderTest, HugeAnnouncedLengthDoesNotAllocateAhead) {
  FrameReader r;
  RecordingSink sink(false);
  // The head announces 2^40 bytes, and no limit is set, so this is no fault. The reader has to
  // grow its buffer with what arrives, here 100,000 bytes, and the checks below bound what it may
  // hold before and after offering room for a direct read.
  std::string wire = Head64(0x82, uint64_t{1} << 40) + Pattern(100000);
  ASSERT_EQ(r.Feed(wire.data(), wire.size(), sink), wire.size());
  EXPECT_EQ(r.fault(), Fault::kNone);
  EXPECT_LE(r.HeldBytes(), size_t{2} << 20);
  std::span<char> room = r.DirectRoom(1);
  EXPECT_FALSE(room.empty());
  EXPECT_LE(room.size(), size_t{1} << 20);
  EXPECT_LE(r.HeldBytes(), size_t{3} << 20);
}

TEST(FrameCodecTest, ServerFrameHeads) {
  struct Case {
    uint8_t opcode;
    bool fin;
    uint64_t len;
    std::string head;
  };
  // Lengths are given for the strings that contain zero bytes, since a plain literal would end at
  // the first one. In the third row 0x01 is text without the FIN bit, 0x7e announces a 16-bit
  // length, and 0x007e is 126; for 65536 the byte 0x7f is followed by eight length bytes, highest
  // first.
  const std::vector<Case> cases = {
      {kOpText, true, 0, std::string("\x81\x00", 2)},
      {kOpBinary, true, 125, "\x82\x7d"},
      {kOpText, false, 126, std::string("\x01\x7e\x00\x7e", 4)},
      {kOpContinuation, true, 65535, std::string("\x80\x7e\xff\xff", 4)},
      {kOpBinary, true, 65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {kOpPing, true, 5, "\x89\x05"},
      {kOpClose, true, 2, "\x88\x02"},
  };
  for (const Case& c : cases) {
    char out[kMaxFrameHeadSize];
    size_t n = EncodeFrameHead(out, c.opcode, c.fin, c.len);
    EXPECT_EQ(std::string(out, n), c.head) << "len " << c.len;
  }
}

TEST(FrameCodecTest, UnmaskAtEveryOffsetAndLength) {
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  std::string src = Pattern(300, 2);
  // The key repeats every four bytes, so four start positions cover all cases. Lengths from 0 to
  // 79 give every remainder after the eight-byte steps, including inputs too short for even one
  // step.
  for (size_t pos = 0; pos < 4; ++pos) {
    for (size_t n = 0; n < 80; ++n) {
      std::string dst(n, '\0');
      UnmaskCopy(dst.data(), src.data(), n, key, pos);
      std::string in_place = src.substr(0, n);
      Unmask(in_place.data(), n, key, pos);
      for (size_t i = 0; i < n; ++i) {
        // The definition of masking, byte by byte, serves as the reference: with pos 3, byte 2
        // uses key[5 & 3], which is 0x34.
        char want = static_cast<char>(src[i] ^ key[(pos + i) & 3]);
        ASSERT_EQ(dst[i], want) << "pos " << pos << " n " << n << " i " << i;
        ASSERT_EQ(in_place[i], want) << "pos " << pos << " n " << n << " i " << i;
      }
    }
  }
}

// A code without a name, such as 1012 or 3000, gets no parentheses, and an empty reason no
// trailing colon. 1015 has a name here although the close code cases above refuse it in a frame:
// naming a code and allowing it are separate questions.
TEST(CloseErrorTextTest, NamesAndReasons) {
  EXPECT_EQ(CloseErrorText(1006, "unexpected EOF"),
            "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(CloseErrorText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(CloseErrorText(1009, ""), "websocket: close 1009 (message too big)");
  EXPECT_EQ(CloseErrorText(1010, ""), "websocket: close 1010 (mandatory extension missing)");
  EXPECT_EQ(CloseErrorText(1015, "x"), "websocket: close 1015 (TLS handshake error): x");
  EXPECT_EQ(CloseErrorText(1012, ""), "websocket: close 1012");
  EXPECT_EQ(CloseErrorText(3000, "r"), "websocket: close 3000: r");
  EXPECT_EQ(CloseErrorText(4000, "bye now"), "websocket: close 4000: bye now");
}

}  // namespace
}  // namespace tolvane::websocket

// Registration and connection endings through the real binary: the registration line and how
// it shows the group key, the two "error" replies and what follows them on the wire, close
// frames before registering, the logging rule for the ways a registered connection ends, the
// message size limit, control-frame answers, and escaping of client values in log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/fixture.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kReadLimit = 1048576;

// A close frame's payload: the code in network order, then the reason.
std::string ClosePayload(int code, const std::string& reason = "") {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return p + reason;
}

class RegistrationTest : public RelayTest {
 protected:
  // A key of `n` bytes that no other test uses (n >= 4).
  static std::string KeyOfLength(size_t n) {
    static int counter = 0;
    std::string key = "r";
    key.append(std::to_string(++counter)).push_back('-');
    key.resize(n, 'q');
    return key;
  }

  // The next frame that is not a ping (the relay pings every 30 s).
  static std::optional<Frame> NextFrame(RawClient& c) {
    for (;;) {
      auto f = c.ReadFrame(20s);
      if (!f || f->opcode != kOpPing) return f;
    }
  }

  // Expects the stream to end now, with no further frame.
  static void ExpectEofWithoutFrame(RawClient& c) {
    auto f = c.ReadFrame(20s);
    EXPECT_FALSE(f.has_value()) << "unexpected frame, opcode " << int(f->opcode);
    EXPECT_EQ(c.buffered(), 0u);
    EXPECT_TRUE(c.WaitForEof(20s)) << "the connection stayed open";
  }

  // The relay's close frame carrying `payload`, then the end of the stream.
  static void ExpectCloseReply(RawClient& client, const std::string& payload) {
    auto f = NextFrame(client);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->opcode, kOpClose);
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->payload, payload);
    ExpectEofWithoutFrame(client);
  }

  // Makes the relay log a line of its own and returns that line's index: every line that a
  // connection which has already ended could have logged comes before it.
  static size_t Sentinel() {
    size_t from = relay().Lines().size();
    auto c = RawClient::Connect("127.0.0.1", port());
    EXPECT_TRUE(c && c->SendRaw("GET /ws HTTP/1.1\r\nHost: h\r\n\r\n"));
    if (c) {
      EXPECT_TRUE(c->ReadHttpResponse(20s).has_value());
    }
    auto at = relay().WaitForLineIndex(
        [](std::string_view l) { return l.find("[relay] upgrade error: ") != l.npos; }, 20s, from);
    EXPECT_TRUE(at.has_value());
    return at.value_or(relay().Lines().size());
  }

  // The lines in [from, to) that contain `needle`.
  static std::vector<std::string> LinesWith(const std::string& needle, size_t from, size_t to) {
    std::vector<std::string> lines = relay().Lines(), out;
    for (size_t i = from; i < to && i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) out.push_back(lines[i]);
    }
    return out;
  }

  // Waits for the "client unregistered" line of `id` at or after `from`; its index.
  static std::optional<size_t> WaitUnregistered(const std::string& id, size_t from) {
    std::string needle = "[hub] client unregistered: id=" + id + " ";
    return relay().WaitForLineIndex([&](std::string_view l) { return l.find(needle) != l.npos; },
                                    20s, from);
  }
};

TEST_F(RegistrationTest, ValidRegistrationIsLoggedAndNothingIsSentBack) {
  struct Case {
    std::string key;
    const char* mode;
    const char* name;
    std::string shown;   // what the line shows of the key
    std::string hidden;  // a part of the key that must not appear
  };
  const std::string k32 = UniqueKey();
  const std::string k64 = "HEAD1234" + KeyOfLength(52) + "TAIL";
  const std::string k13 = "ABCDEFGHmWXYZ";
  const std::string k12 = KeyOfLength(12), k8 = KeyOfLength(8);
  // Both cuts fall inside a two-byte character: "abcdefg\xC3" and "\xA9xyz" are shown, the
  // halves of the character escaped.
  const std::string cut = "abcdefg\xC3\xA9HIDDEN\xC3\xA9xyz";
  const Case cases[] = {
      {k32, "share", "Alice", k32.substr(0, 8) + ".." + k32.substr(28), k32.substr(8, 20)},
      {k32, "use", "", k32.substr(0, 8) + ".." + k32.substr(28), k32.substr(8, 20)},
      {k64, "use", "b", "HEAD1234..TAIL", k64.substr(8, 52)},
      {k13, "share", "c", "ABCDEFGH..WXYZ", "mWXYZ"},
      // Short keys are never shown, not even in part.
      {k12, "use", "d", "..", k12.substr(0, 4)},
      {k8, "use", "e", "..", k8.substr(0, 4)},
      {"z", "share", "f", "..", "hash=z"},
      // Cut by bytes, also inside a two-byte character.
      {cut, "use", "g", "abcdefg\\xc3..\\xa9xyz", "HIDDEN"},
  };
  int n = 0;
  // Every registrant stays connected to the end: one that left while the next of its group was
  // registering would send that one a departure notice ahead of its pong.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& c : cases) {
    std::string id = "valid-" + std::to_string(++n);
    SCOPED_TRACE(id);
    size_t from = relay().Lines().size();
    clients.push_back(Join(c.key, id, c.mode, c.name));
    auto& client = clients.back();
    ASSERT_TRUE(client);
    auto line = relay().WaitForLine("[hub] client registered: id=" + id + " ", 20s, from);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(LogMessage(*line), "[hub] client registered: id=" + id + " hash=" + c.shown +
                                     " mode=" + c.mode + " name=" + c.name);
    EXPECT_EQ(line->find(c.hidden), std::string::npos) << *line;
    // The pong is the first thing the registrant receives: no acknowledgement, no member list.
    EXPECT_TRUE(Barrier(*client));
  }
}

TEST_F(RegistrationTest, RegistrationAsBinaryMessageIsAccepted) {
  size_t from = relay().Lines().size();
  auto c = Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendBinary(RegisterJSON(UniqueKey(), "binary-reg", "use", "Bin")));
  ASSERT_TRUE(relay().WaitForLine("[hub] client registered: id=binary-reg ", 20s, from));
  EXPECT_TRUE(Barrier(*c));
}

TEST_F(RegistrationTest, BadRegistrationsGetTheErrorReplyThenEof) {
  const std::string invalid = "{\"type\":\"error\",\"message\":\"invalid registration\"}\n";
  const std::string missing = "{\"type\":\"error\",\"message\":\"missing required fields\"}\n";
  const std::string key = UniqueKey();
  struct Case {
    std::string payload;
    bool is_invalid;  // "invalid registration" (logged) or "missing required fields" (not)
  };
  const Case cases[] = {
      {"{\"type\":\"Register\",\"hash\":\"" + key +
           "\",\"mode\":\"use\",\"client_id\":\"bad-1\",\"name\":\"\"}",
       true},
      {"not json", true},
      {"", true},
      {"[]", true},
      {"null", true},  // decodes, but its type is empty
      {"{\"type\":\"register\",\"hash\":\"" + key + "\",\"mode\":\"use\",\"client_id\":7}", true},
      {RegisterJSON(key, "bad-2", "use") + "{}", true},
      {RegisterJSON(key, "bad-3", "Share"), false},
      {RegisterJSON(key, "bad-4", " share"), false},
      {RegisterJSON(key, "bad-5", "use "), false},
      {RegisterJSON(key, "bad-6", ""), false},
      {RegisterJSON("", "bad-7", "use"), false},
      {RegisterJSON(key, "", "share"), false},
      {"{\"type\":\"register\",\"hash\":\"" + key + "\",\"client_id\":\"bad-8\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    size_t from = relay().Lines().size();
    auto client = Open();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->SendText(c.payload));
    auto f = client->ReadFrame(20s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->opcode, kOpText);
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->payload, c.is_invalid ? invalid : missing);
    ExpectEofWithoutFrame(*client);
    if (c.is_invalid) {
      auto line = relay().WaitForLine("[relay] invalid registration message", 20s, from);
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(LogMessage(*line), "[relay] invalid registration message");
    } else {
      size_t to = Sentinel();
      for (const char* needle :
           {"invalid registration", "client registered: id=bad-", "read error during registration",
            "read error from bad-", "client unregistered: id=bad-"}) {
        EXPECT_TRUE(LinesWith(needle, from, to).empty()) << "logged: " << needle;
      }
    }
  }
}

TEST_F(RegistrationTest, EndingsBeforeRegistrationAreLogged) {
  struct Case {
    const char* what;
    std::function<void(RawClient&)> act;
    std::optional<std::string> reply;  // the close frame's payload sent back, if any
    std::string error;
  };
  const Case cases[] = {
      {"close 1000", [](RawClient& c) { c.SendClose(1000); }, ClosePayload(1000),
       "websocket: close 1000 (normal)"},
      {"close 4000 bye", [](RawClient& c) { c.SendClose(4000, "bye"); }, ClosePayload(4000),
       "websocket: close 4000: bye"},
      {"empty close", [](RawClient& c) { c.SendFrame(kOpClose, ""); }, std::string(),
       "websocket: close 1005 (no status)"},
      {"dropped TCP", [](RawClient& c) { c.Close(); }, std::nullopt,
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"unmasked frame", [](RawClient& c) { c.SendFrame(kOpText, "hi", true, false); },
       ClosePayload(1002, "bad MASK"), "websocket: bad MASK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t from = relay().Lines().size();
    auto client = Open();
    ASSERT_TRUE(client);
    c.act(*client);
    if (c.reply) ExpectCloseReply(*client, *c.reply);
    auto line = relay().WaitForLine("[relay] read error during registration: ", 20s, from);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(LogMessage(*line), "[relay] read error during registration: " + c.error);
  }
}

TEST_F(RegistrationTest, HowARegisteredConnectionEndsDecidesTheLogLine) {
  const std::string big(kReadLimit + 1, 'x');
  const std::string half(kReadLimit / 2, 'y');
  struct Case {
    const char* what;
    std::function<void(RawClient&)> act;
    std::optional<std::string> reply;  // the close frame's payload sent back, if any
    std::string error;                 // "" for no "read error from" line
  };
  const Case cases[] = {
      {"close 1000", [](RawClient& c) { c.SendClose(1000); }, ClosePayload(1000), ""},
      {"close 1000 with a reason", [](RawClient& c) { c.SendClose(1000, "done"); },
       ClosePayload(1000), ""},
      {"close 1001", [](RawClient& c) { c.SendClose(1001); }, ClosePayload(1001), ""},
      {"close 4000 bye", [](RawClient& c) { c.SendClose(4000, "bye"); }, ClosePayload(4000),
       "websocket: close 4000: bye"},
      {"close 4000, reason with control characters",
       [](RawClient& c) {
         c.SendClose(4000,
                     "\xc2\x9b"
                     "2J\xe2\x80\xae\xe2\x80\xa8x");
       },
       ClosePayload(4000), "websocket: close 4000: \\xc2\\x9b2J\\xe2\\x80\\xae\\xe2\\x80\\xa8x"},
      {"close 3000", [](RawClient& c) { c.SendClose(3000); }, ClosePayload(3000),
       "websocket: close 3000"},
      {"close 1011 oops", [](RawClient& c) { c.SendClose(1011, "oops"); }, ClosePayload(1011),
       "websocket: close 1011 (internal server error): oops"},
      {"empty close", [](RawClient& c) { c.SendFrame(kOpClose, ""); }, std::string(),
       "websocket: close 1005 (no status)"},
      {"dropped TCP", [](RawClient& c) { c.Close(); }, std::nullopt,
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"dropped inside a frame",
       [](RawClient& c) {
         c.SendRaw(c.EncodeFrame(kOpText, "{\"type\":\"ping\"}").substr(0, 9));
         c.Close();
       },
       std::nullopt, "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"message one byte over the limit", [&](RawClient& c) { c.SendBinary(big); },
       ClosePayload(1009), ""},
      {"fragments one byte over the limit",
       [&](RawClient& c) {
         c.SendFrame(kOpBinary, half, false);
         c.SendFrame(kOpContinuation, half, false);
         // Only the head of the last fragment: the limit is checked before its payload.
         std::string head = c.EncodeFrame(kOpContinuation, "z");
         c.SendRaw(head.substr(0, head.size() - 1));
       },
       ClosePayload(1009), ""},
      {"unmasked frame", [](RawClient& c) { c.SendFrame(kOpText, "hi", true, false); },
       ClosePayload(1002, "bad MASK"), ""},
      {"unmasked frame with RSV1", [](RawClient& c) { c.SendFrame(kOpText, "hi", true, false, 4); },
       ClosePayload(1002, "RSV1 set, bad MASK"), ""},
      {"close code 999", [](RawClient& c) { c.SendClose(999); },
       ClosePayload(1002, "bad close code 999"), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = "end-" + std::to_string(++n);
    size_t from = relay().Lines().size();
    auto client = Join(UniqueKey(), id, "use");
    ASSERT_TRUE(client);
    c.act(*client);
    if (c.reply) ExpectCloseReply(*client, *c.reply);
    // The connection is gone once it has been unregistered; its read-error line, if any,
    // comes before that.
    auto gone = WaitUnregistered(id, from);
    ASSERT_TRUE(gone.has_value()) << "not unregistered";
    std::vector<std::string> errors = LinesWith("[relay] read error from " + id + ":", from, *gone);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(LogMessage(errors[0]), "[relay] read error from " + id + ": " + c.error);
    }
  }
}

TEST_F(RegistrationTest, MessagesUpToTheLimitAreAccepted) {
  auto c = Join(UniqueKey(), "at-limit", "use");
  ASSERT_TRUE(c);
  // Binary messages outside any tunnel are dropped by the hub; the connection stays.
  ASSERT_TRUE(c->SendBinary(std::string(kReadLimit, 'a')));
  EXPECT_TRUE(Barrier(*c));
  ASSERT_TRUE(c->SendFrame(kOpBinary, std::string(kReadLimit / 2, 'b'), false));
  ASSERT_TRUE(c->SendFrame(kOpContinuation, std::string(kReadLimit / 2, 'c'), true));
  EXPECT_TRUE(Barrier(*c));
}

TEST_F(RegistrationTest, PingsAreAnsweredWithTheirPayload) {
  for (const std::string& payload : {std::string("x"), std::string(), std::string(125, 'p')}) {
    SCOPED_TRACE(payload.size());
    // Before registering...
    auto c = Open();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendPing(payload));
    auto f = c->ReadFrame(20s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->opcode, kOpPong);
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->payload, payload);
    // ...and after.
    size_t from = relay().Lines().size();
    std::string id = "pinger-" + std::to_string(payload.size());
    ASSERT_TRUE(c->SendText(RegisterJSON(UniqueKey(), id, "share")));
    ASSERT_TRUE(relay().WaitForLine("[hub] client registered: id=" + id + " ", 20s, from));
    ASSERT_TRUE(c->SendPing(payload));
    f = NextFrame(*c);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->opcode, kOpPong);
    EXPECT_EQ(f->payload, payload);
    EXPECT_TRUE(Barrier(*c));
  }
}

// Client values are escaped in log lines, so that a client cannot forge or split lines.
TEST_F(RegistrationTest, ClientValuesAreEscapedInLogLines) {
  struct Case {
    std::string json;    // the client_id as written in the registration's JSON
    std::string logged;  // as it appears in the log
  };
  const Case cases[] = {
      {"a\\nb", "a\\nb"},
      {"c\\td", "c\\td"},
      {"e\\rf", "e\\rf"},
      {"g\\u0001h", "g\\x01h"},
      {"i\\\\j", "i\\\\j"},
      {"k\\u007fl", "k\\x7fl"},
      // C1 controls (CSI, OSC), a bidirectional override and the line separator, written as
      // escapes and as raw bytes.
      {"m\\u009b2J\\u009d0;t", "m\\xc2\\x9b2J\\xc2\\x9d0;t"},
      {"n\xc2\x9b"
       "2J\xe2\x80\xaeo",
       "n\\xc2\\x9b2J\\xe2\\x80\\xaeo"},
      {"p\\u202Eq\\u2066r\\u2028s\\u2029",
       "p\\xe2\\x80\\xaeq\\xe2\\x81\\xa6r\\xe2\\x80\\xa8s\\xe2\\x80\\xa9"},
      // A long value is cut where it would pass 256 bytes with the note of the cut.
      {std::string(300, 'v'), std::string(241, 'v') + "...(+59 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    size_t from = relay().Lines().size();
    auto client = Open();
    ASSERT_TRUE(client);
    // The name carries the same characters.
    ASSERT_TRUE(client->SendText(RegisterJSON(UniqueKey(), c.json, "use", c.json)));
    std::string prefix = "[hub] client registered: id=" + c.logged + " hash=";
    auto line = relay().WaitForLine(prefix, 20s, from);
    ASSERT_TRUE(line.has_value()) << "no single registration line";
    std::string msg = LogMessage(*line);
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_EQ(msg.substr(msg.size() - c.logged.size() - 6), " name=" + c.logged);
    EXPECT_TRUE(Barrier(*client));
    client->SendClose(1000);
    auto gone = WaitUnregistered(c.logged, from);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(LogMessage(relay().Lines()[*gone]),
              "[hub] client unregistered: id=" + c.logged + " name=" + c.logged);
    // Every line in between is a whole log line: none holds the rest of a split value.
    std::vector<std::string> lines = relay().Lines();
    for (size_t i = from; i <= *gone; ++i) {
      EXPECT_NE(LogMessage(lines[i]).rfind("not a log line", 0), 0u) << lines[i];
    }
  }
}

}  // namespace
}  // namespace tolvane::testing

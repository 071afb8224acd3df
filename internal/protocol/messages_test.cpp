/*
 * Pins the exact bytes that the encoders write and the payloads that the decoders accept or
 * refuse. The encoding tests compare whole strings, so a change of key order, escaping or the
 * final line feed fails them. The decoding tests run tables of payloads or single messages through
 * Decode and then check the stored members, including text that had to be repaired into valid
 * UTF-8.
 */
#include "internal/protocol/messages.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvane::protocol {
namespace {

TEST(EncodeTest, RecordsInDeclarationOrderWithALineFeed) {
  EXPECT_EQ(EncodeJSON(Pong{std::string(TypePong)}), "{\"type\":\"pong\"}\n");
  // 15 bytes of JSON and the line feed.
  EXPECT_EQ(EncodeJSON(Pong{std::string(TypePong)}).size(), 16u);
  EXPECT_EQ(EncodeJSON(ErrorMsg{std::string(TypeError), std::string(ErrInvalidRegistration)}),
            "{\"type\":\"error\",\"message\":\"invalid registration\"}\n");
  EXPECT_EQ(EncodeJSON(ClientLeft{std::string(TypeClientLeft), "c1"}),
            "{\"type\":\"client_left\",\"client_id\":\"c1\"}\n");
  EXPECT_EQ(EncodeJSON(ClientJoined{std::string(TypeClientJoined), "c1", "use", ""}),
            "{\"type\":\"client_joined\",\"client_id\":\"c1\",\"mode\":\"use\",\"name\":\"\"}\n");
  // Escapes in a name; an invalid byte handed to the writer directly becomes \ufffd.
  EXPECT_EQ(EncodeJSON(ClientJoined{"client_joined", "c1", "share", "<b>&\tx\xFF/"}),
            "{\"type\":\"client_joined\",\"client_id\":\"c1\",\"mode\":\"share\","
            "\"name\":\"\\u003cb\\u003e\\u0026\\tx\\ufffd/\"}\n");
  // Starting from a non-empty string shows that AppendJSON adds to the end and keeps what is
  // there, so messages can be gathered in one buffer.
  std::string out = "prefix";
  AppendJSON(Pong{"pong"}, &out);
  AppendJSON(Pong{"pong"}, &out);
  EXPECT_EQ(out, "prefix{\"type\":\"pong\"}\n{\"type\":\"pong\"}\n");
}

// An empty request_id is still written, and a quote inside an ID is escaped.
TEST(EncodeTest, RelayedFormsInAscendingKeyOrder) {
  EXPECT_EQ(EncodeJSON(RelayedRequest{"1-1", "u1", "", "s1"}),
            "{\"bus_id\":\"1-1\",\"from_client\":\"u1\",\"request_id\":\"\","
            "\"target_client\":\"s1\",\"type\":\"request_device\"}\n");
  EXPECT_EQ(EncodeJSON(RelayedRelease{"1-1", "u\"1", "s1"}),
            "{\"bus_id\":\"1-1\",\"from_client\":\"u\\\"1\",\"target_client\":\"s1\","
            "\"type\":\"release_device\"}\n");
}

TEST(DecodeTest, Envelope) {
  struct Case {
    std::string payload;
    bool ok;
    std::string type;
  };
  const Case cases[] = {
      {R"({"type":"ping"})", true, "ping"},
      {R"({"TYPE":"ping"})", true, "ping"},
      {R"({"type":"\u0070ing"})", true, "ping"},
      {R"({"type":"PING"})", true, "PING"},
      {R"({"type":"ping","Type":"device_list"})", true, "device_list"},
      {" {\"type\":\"ping\"} \r\n\t", true, "ping"},
      {R"({"type":"device_list","devices":[{"bus_id":"1-1","speed":480,"x":{}}]})", true,
       "device_list"},
      {"null", true, ""},
      {"{}", true, ""},
      {R"({"type":null})", true, ""},
      {R"({"type":"ping"}{"type":"ping"})", false, ""},
      {R"({"type":"ping"}x)", false, ""},
      {"", false, ""},
      {"[]", false, ""},
      {R"("ping")", false, ""},
      {"1", false, ""},
      {"true", false, ""},
      {R"({"type":1})", false, ""},
  };
  for (const Case& c : cases) {
    // The old value makes the cases without a type prove that Decode clears the record first.
    Envelope env{"stale"};
    const Error err = Decode(c.payload, &env);
    EXPECT_EQ(err.ok(), c.ok) << c.payload << ": " << err.text();
    // After a failure the record's content is unspecified, so it is not compared.
    if (c.ok) {
      EXPECT_EQ(env.Type, c.type) << c.payload;
    }
  }
}

TEST(DecodeTest, Register) {
  Register reg;
  // The name is in an ordinary literal because \xFF in a raw string would be four characters, not
  // one byte. That byte is not valid UTF-8 and is stored as U+FFFD, the three bytes EF BF BD.
  ASSERT_TRUE(Decode(R"({"type":"register","hash":"h","Mode":"share","CLIENT_ID":"c1",)"
                     "\"name\":\"a\xFF\"}",
                     &reg)
                  .ok());
  EXPECT_EQ(reg.Type, "register");
  EXPECT_EQ(reg.Hash, "h");
  EXPECT_EQ(reg.Mode, "share");
  EXPECT_EQ(reg.ClientID, "c1");
  EXPECT_EQ(reg.Name, "a\xEF\xBF\xBD");
  // The decoded name is valid UTF-8 and written back as its own bytes.
  EXPECT_EQ(EncodeJSON(ClientJoined{"client_joined", reg.ClientID, reg.Mode, reg.Name}),
            "{\"type\":\"client_joined\",\"client_id\":\"c1\",\"mode\":\"share\","
            "\"name\":\"a\xEF\xBF\xBD\"}\n");

  // A number is not converted to a string. The failed decode does not spoil reg for the next one,
  // which resets it.
  EXPECT_FALSE(Decode(R"({"type":"register","hash":"h","mode":"use","client_id":5})", &reg).ok());
  ASSERT_TRUE(
      Decode(R"({"type":"register","hash":"h","mode":"Share","client_id":"c"})", &reg).ok());
  EXPECT_EQ(reg.Mode, "Share");  // values keep their case
}

TEST(DecodeTest, RequestAndRelease) {
  RequestDevice req;
  ASSERT_TRUE(Decode(R"({"TYPE":"request_device","Target_Client":"s1","BUS_ID":"1-1",)"
                     R"("from_client":"forged"})",
                     &req)
                  .ok());
  EXPECT_EQ(req.Type, "request_device");
  EXPECT_EQ(req.TargetClient, "s1");
  EXPECT_EQ(req.BusID, "1-1");
  EXPECT_EQ(req.RequestID, "");

  ReleaseDevice rel;
  // U+017F, the long s, folds to a plain s, so the escaped key matches bus_id.
  ASSERT_TRUE(
      Decode(R"({"type":"release_device","target_client":"s1","bu\u017f_id":"2-1"})", &rel).ok());
  EXPECT_EQ(rel.TargetClient, "s1");
  EXPECT_EQ(rel.BusID, "2-1");
  EXPECT_FALSE(Decode(R"({"type":"release_device","bus_id":["2-1"]})", &rel).ok());
}

TEST(DecodeTest, GrantNumbers) {
  struct Case {
    std::string members;
    bool ok;
    uint32_t dev_id, speed;
  };
  // The range ends at 4294967295, the largest uint32_t. 1e3 is refused although its value is
  // whole.
  const Case cases[] = {
      {R"("dev_id":0,"speed":4294967295)", true, 0, 4294967295u},
      {R"("dev_id":65538,"speed":3)", true, 65538, 3},
      {"", true, 0, 0},
      {R"("dev_id":null,"speed":null)", true, 0, 0},
      {R"("dev_id":-1)", false, 0, 0},
      {R"("dev_id":4294967296)", false, 0, 0},
      {R"("speed":1.5)", false, 0, 0},
      {R"("speed":1e3)", false, 0, 0},
      {R"("speed":true)", false, 0, 0},
      {R"("dev_id":"5")", false, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string payload = R"({"type":"device_granted","target_client":"u1",)"
                                R"("tunnel_id":"0123456789abcdef")" +
                                (c.members.empty() ? "" : "," + c.members) + "}";
    GrantWithTarget g;
    // Non-zero start values show that absent and null numbers end as 0 through the reset.
    g.DevID = g.Speed = 9;
    const Error err = Decode(payload, &g);
    EXPECT_EQ(err.ok(), c.ok) << payload << ": " << err.text();
    if (!c.ok) continue;
    EXPECT_EQ(g.DevID, c.dev_id) << payload;
    EXPECT_EQ(g.Speed, c.speed) << payload;
    EXPECT_EQ(g.TargetClient, "u1");
    EXPECT_EQ(g.TunnelID, "0123456789abcdef");
    DeviceGranted plain;
    // The same payload fits the record without a target, since the extra key is ignored.
    EXPECT_TRUE(Decode(payload, &plain).ok());
    EXPECT_EQ(plain.DevID, c.dev_id);
  }
}

TEST(DecodeTest, GrantAndDenialStringsDecoded) {
  GrantWithTarget g;
  ASSERT_TRUE(Decode(R"({"type":"device_granted","TARGET_CLIENT":"u1","bus_id":"1-1",)"
                     R"("tunnel_id":"\u0000123456789abcde\u00e9","request_id":"r"})",
                     &g)
                  .ok());
  EXPECT_EQ(g.TargetClient, "u1");
  // The length is given because the text starts with a NUL byte: 1 + 14 + 2 bytes for the é make
  // 17. The literal is split after \0, as "\0123" would be read as the octal escape \012 and a 3.
  EXPECT_EQ(g.TunnelID, std::string("\0"
                                    "123456789abcde\xC3\xA9",
                                    17));
  EXPECT_EQ(g.RequestID, "r");

  DenialWithTarget d;
  ASSERT_TRUE(Decode(R"({"type":"device_denied","target_client":"u1","bus_id":"1-1",)"
                     R"("request_id":"r","reason":"busy \ud83d"})",
                     &d)
                  .ok());
  EXPECT_EQ(d.TargetClient, "u1");
  EXPECT_EQ(d.Reason, "busy \xEF\xBF\xBD");
  EXPECT_FALSE(Decode(R"({"type":"device_denied","target_client":7})", &d).ok());
}

}  // namespace
}  // namespace tolvane::protocol

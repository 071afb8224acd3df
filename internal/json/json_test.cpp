#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace tolvane::json {
namespace {

using std::string_literals::operator""s;

// Takes the bytes between the quotes, not a whole JSON string. The decoder treats a quote as a
// plain byte, so quotes passed in would end up in the result.
std::string Decoded(std::string_view body) {
  std::string out;
  AppendDecodedString(body, &out);
  return out;
}

std::string Written(std::string_view s) {
  std::string out;
  AppendString(s, &out);
  return out;
}

TEST(ValidateTest, AcceptsOneValueWithSurroundingSpace) {
  // The scanner ends a run of string bytes at a quote, a backslash or a byte below 0x20, so 0x7F
  // and malformed UTF-8 pass here. They become U+FFFD, where needed, during decoding.
  const std::string cases[] = {
      "{}",
      " \t\r\n{}\r\n\t ",
      "null",
      "[]",
      R"([1,-0,0.5,-1.25e+10,1E3,2e-2,{"a":[true,false,null,{}]},"x"])",
      R"({"a" : 1 , "b":{"c":[ ]}})",
      R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\ude00")",
      "\"\xff\xfe\xc0\x80 raw invalid UTF-8 is no syntax error\"",
      "\"\x7f\"",
      "0",
  };
  for (const std::string& c : cases) EXPECT_TRUE(Validate(c).ok()) << c;
}

TEST(ValidateTest, RejectsBadSyntax) {
  // The s suffix on the case with a zero byte matters: built from a plain char pointer, the string
  // would end before that byte and be the valid "{}". The last case starts with a UTF-8 byte order
  // mark, which does not count as space.
  const std::string cases[] = {
      "",           " \n",         "{",
      "}",          "[",           "[1,]",
      "[1 2]",      "{\"a\"}",     "{\"a\":}",
      "{\"a\":1,}", "{a:1}",       "{'a':1}",
      "{\"a\":1}}", "{1:2}",       "01",
      "-",          "-a",          "+1",
      "1.",         ".5",          "1.e3",
      "1e",         "1e+",         "tru",
      "nul",        "truex",       "True",
      "\"abc",      "\"\x01\"",    "\"a\tb\"",
      "\"\\x\"",    "\"\\u12g4\"", "\"\\u12\"",
      "{} {}",      "{}x",         "{}\x00"s,
      "null null",  "[]]",         "\xef\xbb\xbf{}",
  };
  for (const std::string& c : cases) EXPECT_FALSE(Validate(c).ok()) << c;
}

TEST(ValidateTest, ErrorNamesTheFirstProblemWithoutRawControlBytes) {
  // Offsets count bytes from 0: in {"a":x} the brace is 0, the quoted key 1 to 3, the colon 4 and
  // x 5.
  EXPECT_EQ(Validate(R"({"a":x})").text(),
            "invalid character 'x' at offset 5 looking for beginning of value");
  EXPECT_EQ(Validate("{} {}").text(), "invalid character '{' at offset 3 after top-level value");
  EXPECT_EQ(Validate("\"a\x01\"").text(),
            "invalid character '\\x01' at offset 2 in string literal");
  EXPECT_EQ(Validate(R"({"a":1)").text(), "unexpected end of JSON input");
  EXPECT_EQ(Validate("").text(), "unexpected end of JSON input");
}

// Nested arrays and objects, `depth` levels deep.
std::string Nested(int depth, bool objects) {
  std::string s;
  // An object level opens with five bytes and an array level with one, so the byte offset of a
  // given depth differs between the two kinds.
  for (int i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

// Runs fn on a thread with a 64 KiB stack: the reader must not recurse per level.
template <class Fn>
void OnSmallStack(Fn fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 64 KiB shared by 10000 levels is about 6.5 bytes a level, less than a call frame needs, so
  // recursion per level would overflow this stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  // Having no captures, the lambda converts to the plain function pointer pthread_create takes; fn
  // travels through the void* argument instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  // The join has to come before the return: the thread uses fn, which lives in this frame, and
  // through it the caller's locals.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

TEST(ValidateTest, NestingUpTo10000LevelsOnASmallStack) {
  struct Case {
    int depth;
    bool objects;
    bool ok;
  };
  // 10000 is the last accepted depth and 10001 the first refused, for both kinds. The 200000 case
  // goes far past the limit and must still end in an ordinary error.
  const Case cases[] = {{10000, false, true},
                        {10001, false, false},
                        {10000, true, true},
                        {10001, true, false},
                        {200000, false, false}};
  for (const Case& c : cases) {
    const std::string payload = Nested(c.depth, c.objects);
    Error validated, decoded;
    // The payloads' single key is "a", which does not match this field, so the text must survive
    // successful and failed decodes alike.
    std::string type = "unchanged";
    OnSmallStack([&] {
      validated = Validate(payload);
      const Field fields[] = {{"type", &type}};
      decoded = DecodeObject(payload, fields);
    });
    EXPECT_EQ(validated.ok(), c.ok) << c.depth << " " << validated.text();
    EXPECT_EQ(decoded.ok(), c.ok && c.objects) << c.depth;  // a top-level array is no record
    EXPECT_EQ(type, "unchanged");
  }
  // The 10000 accepted brackets fill offsets 0 to 9999, and the limit is checked before the next
  // one is recorded, so the error points at offset 10000.
  EXPECT_EQ(Validate(Nested(10001, false)).text(), "exceeded max depth of 10000 at offset 10000");
}

// Opens containers of the given kinds (true: object) around `inner` and closes them.
std::string Wrap(const std::vector<bool>& objects, const std::string& inner) {
  std::string s;
  for (bool o : objects) s += o ? "{\"a\":" : "[";
  s += inner;
  // Walks the kinds backwards because the container opened last must close first.
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) s += *it ? '}' : ']';
  return s;
}

TEST(ValidateTest, DeepMixedNestingClosesInOrder) {
  // Two sibling values 100 levels down, each holding 150 more levels of mixed kinds.
  std::vector<bool> outer, inner;
  // Together the two lists reach depth 250. The scanner keeps one kind bit per level in 64-bit
  // words, so the path runs through four words and crosses three word boundaries.
  for (int i = 0; i < 100; ++i) outer.push_back(i % 3 == 0);
  for (int i = 0; i < 150; ++i) inner.push_back(i % 5 < 2);
  // Index 99 is divisible by 3, so the loop made this level an object, where the comma would have
  // to be followed by a key.
  outer.back() = false;  // the siblings sit in an array
  const std::string deep = Wrap(inner, "1");
  const std::string good = Wrap(outer, deep + "," + deep);
  EXPECT_TRUE(Validate(good).ok());
  const size_t sep = good.find(',' + deep);  // between the siblings
  // The positions hit closers at different depths: the outermost, the one of level 60, then the
  // outermost and innermost of the first sibling, whose 150 closers end right before the comma.
  for (size_t i : {good.size() - 1, good.size() - 60, sep - 1, sep - 150}) {
    std::string bad = good;
    ASSERT_TRUE(bad[i] == '}' || bad[i] == ']') << i;
    // Swapping one closer keeps the bracket count the same, so a reader that merely counted depth
    // would still accept the text.
    bad[i] = bad[i] == '}' ? ']' : '}';
    EXPECT_FALSE(Validate(bad).ok()) << i;
  }
  EXPECT_FALSE(Validate(good.substr(0, good.size() - 1)).ok());
  EXPECT_FALSE(Validate(good + "]").ok());
}

TEST(DecodeStringTest, EscapesSurrogatesAndInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string body, want;
  };
  // Some literals are split because a hex escape swallows following hex digits: "\xFFb" would be
  // one escape. For the pair d83d de00 the decoder computes 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, four bytes in UTF-8. The last case puts 16 plain bytes before the bad one, so the
  // eight-byte loop takes two full steps before it meets a stop.
  const Case cases[] = {
      {"plain", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0070ing)", "ping"},
      {R"(\u0000)", "\0"s},
      {R"(\u00e9\u20AC)", "\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83d)", fffd},                                   // high alone
      {R"(\ude00x)", fffd + "x"},                            // low alone
      {R"(\ud83d\u0041)", fffd + "A"},                       // high, then no low
      {R"(\ud83dx\ude00)", fffd + "x" + fffd},               // high, then a raw byte
      {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},  // high, then a pair
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82"
       "A",
       fffd + fffd + "A"},                              // truncated sequence: one per byte
      {"\xC0\x80", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd + fffd + fffd},             // truncated at the end
      {"0123456789abcdef\xFF"
       "0123456789abcdef",
       "0123456789abcdef" + fffd + "0123456789abcdef"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.body), c.want) << c.body;
}

// A record with two string fields and two numbers, for the reader's record rules.
struct Rec {
  // No payload below supplies "?" or 7 as a value, so finding them after a decode means the field
  // was not written.
  std::string type = "?", bus_id = "?", key = "?";
  uint32_t dev_id = 7, speed = 7;
};

// The fields point into *r, and DecodeObject writes through them after the whole payload has
// passed, so r is unchanged when an error comes back.
Error DecodeRec(std::string_view payload, Rec* r) {
  const Field fields[] = {{"type", &r->type},
                          {"bus_id", &r->bus_id},
                          {"key", &r->key},
                          {"dev_id", &r->dev_id},
                          {"speed", &r->speed}};
  return DecodeObject(payload, fields);
}

TEST(DecodeObjectTest, KeysMatchExactlyOrUnderSimpleCaseFolding) {
  struct Case {
    std::string payload;
    std::string Rec::*field;
    std::string want;
  };
  const Case cases[] = {
      {R"({"type":"a"})", &Rec::type, "a"},
      {R"({"TYPE":"a"})", &Rec::type, "a"},
      {R"({"Type":"a"})", &Rec::type, "a"},
      {R"({"tYpE":"a"})", &Rec::type, "a"},
      {R"({"\u0074ype":"a"})", &Rec::type, "a"},
      {R"({"\u0054YPE":"a"})", &Rec::type, "a"},
      {R"({"bu\u017f_id":"a"})", &Rec::bus_id, "a"},
      {"{\"bu\xC5\xBF_id\":\"a\"}", &Rec::bus_id, "a"},
      {"{\"BU\xC5\xBF_ID\":\"a\"}", &Rec::bus_id, "a"},
      {R"({"\u212aey":"a"})", &Rec::key, "a"},
      {"{\"\xE2\x84\xAA"
       "EY\":\"a\"}",
       &Rec::key, "a"},
      // Near misses stay unmatched.
      {R"({"type ":"a"})", &Rec::type, "?"},
      {R"({"typ":"a"})", &Rec::type, "?"},
      {R"({"types":"a"})", &Rec::type, "?"},
      {R"({"bus-id":"a"})", &Rec::bus_id, "?"},
      {R"({"bus_Id\u0000":"a"})", &Rec::bus_id, "?"},
      {"{\"bu\xC5_id\":\"a\"}", &Rec::bus_id, "?"},
      {"{\"t\xC5\xBFpe\":\"a\"}", &Rec::type, "?"},            // long s stands only for s
      {R"({"\u0130ey":"a","k\u0131y":"b"})", &Rec::key, "?"},  // dotted/dotless i do not fold
      // Escapes in values are resolved; the value's case is kept.
      {R"({"type":"\u0070ing"})", &Rec::type, "ping"},
      {R"({"type":"PING"})", &Rec::type, "PING"},
      {"{\"type\":\"a\xFF\"}", &Rec::type, "a\xEF\xBF\xBD"},
      // Unmatched keys are skipped with any value; only top-level keys match.
      {R"({"x":{"type":"no","y":[{"type":1}]},"z":[1,"type",null],"type":"yes"})", &Rec::type,
       "yes"},
      {R"({"x":{"type":"nested"}})", &Rec::type, "?"},
      // The last duplicate wins, also across spellings; a null leaves the field as it stands.
      {R"({"type":"ping","Type":"device_list"})", &Rec::type, "device_list"},
      {R"({"TYPE":"a","type":"b"})", &Rec::type, "b"},
      {R"({"type":"a","type":null})", &Rec::type, "a"},
      {R"({"type":null})", &Rec::type, "?"},
      {R"({})", &Rec::type, "?"},
      {R"(null)", &Rec::type, "?"},
  };
  for (const Case& c : cases) {
    // A fresh record per case keeps a value from an earlier payload from passing as a match.
    Rec r;
    const Error err = DecodeRec(c.payload, &r);
    ASSERT_TRUE(err.ok()) << c.payload << ": " << err.text();
    EXPECT_EQ(r.*c.field, c.want) << c.payload;
  }
}

TEST(DecodeObjectTest, Uint32Fields) {
  struct Case {
    std::string value;
    bool ok;
    uint32_t want;
  };
  // 4294967296 has ten digits, so it passes the length test and fails the comparison with
  // UINT32_MAX in 64 bits; 99999999999 has eleven and is refused by length. 1.0 and 1e3 fail
  // because the literal goes on after its integer digits, whatever its value.
  const Case cases[] = {
      {"0", true, 0},           {"4294967295", true, 4294967295u},
      {"null", true, 7},        {"42", true, 42},  // null leaves the preset 7
      {"-1", false, 0},         {"-0", false, 0},
      {"4294967296", false, 0}, {"99999999999", false, 0},
      {"1.5", false, 0},        {"1.0", false, 0},
      {"1e3", false, 0},        {"1E0", false, 0},
      {"true", false, 0},       {"false", false, 0},
      {"\"5\"", false, 0},      {"{}", false, 0},
      {"[5]", false, 0},
  };
  for (const Case& c : cases) {
    Rec r;
    const Error err = DecodeRec(R"({"dev_id":)" + c.value + R"(,"type":"t"})", &r);
    EXPECT_EQ(err.ok(), c.ok) << c.value << ": " << err.text();
    // The want column of the refused rows is a filler and is not compared.
    if (c.ok) {
      EXPECT_EQ(r.dev_id, c.want) << c.value;
    }
  }
  Rec absent;
  ASSERT_TRUE(DecodeRec(R"({"type":"t"})", &absent).ok());
  EXPECT_EQ(absent.dev_id, 7u);  // untouched: the caller clears the record
  Rec r;
  EXPECT_EQ(DecodeRec(R"({"speed":1.5})", &r).text(),
            "cannot decode number 1.5 into uint32 field speed");
}

TEST(DecodeObjectTest, StringFieldsTakeOnlyStrings) {
  // null is left out because it is accepted and leaves the field alone. The key is spelled Type,
  // so the kind check is also exercised on a folded match.
  for (const char* value : {"5", "true", "false", "{}", "[]", "[\"a\"]", "{\"a\":\"b\"}"}) {
    Rec r;
    EXPECT_FALSE(DecodeRec(std::string(R"({"Type":)") + value + "}", &r).ok()) << value;
  }
  Rec r;
  EXPECT_EQ(DecodeRec(R"({"type":5})", &r).text(), "cannot decode number 5 into string field type");
}

TEST(DecodeObjectTest, TopLevelMustBeObjectOrNull) {
  // The empty payload fails as a syntax error; the others are valid JSON and are refused for their
  // top-level kind.
  for (const char* payload : {"", "[]", "[{\"type\":\"a\"}]", "\"type\"", "1", "true", "false"}) {
    Rec r;
    EXPECT_FALSE(DecodeRec(payload, &r).ok()) << payload;
    EXPECT_EQ(r.type, "?");
  }
  Rec r;
  EXPECT_EQ(DecodeRec("[]", &r).text(), "cannot decode array into an object");
  EXPECT_TRUE(DecodeRec(" null \n", &r).ok());
}

TEST(DecodeObjectTest, NothingIsWrittenOnFailureAndSyntaxErrorsComeFirst) {
  struct Case {
    std::string payload, error;
  };
  // A wrong kind is noted and the scan goes on, so a later syntax error takes precedence, as in
  // the first two rows. Among wrong kinds the first is kept: dev_id is reported, not speed.
  const Case cases[] = {
      {R"({"type":"new","dev_id":1.5,"x":})",
       "invalid character '}' at offset 31 looking for beginning of value"},
      {R"({"type":"new","dev_id":-1} {})",
       "invalid character '{' at offset 27 after top-level value"},
      {R"({"type":"new","dev_id":true,"speed":"1"})",
       "cannot decode bool into uint32 field dev_id"},
      {"{\"type\":\"new\"}x", "invalid character 'x' at offset 14 after top-level value"},
  };
  for (const Case& c : cases) {
    Rec r;
    EXPECT_EQ(DecodeRec(c.payload, &r).text(), c.error);
    EXPECT_EQ(r.type, "?");
    EXPECT_EQ(r.dev_id, 7u);
  }
  Rec r;
  EXPECT_TRUE(DecodeRec("{\"type\":\"new\"} \t\r\n", &r).ok());
  EXPECT_EQ(r.type, "new");
}

TEST(WriterTest, EscapeTable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain / \x7f ~", "\"plain / \x7f ~\""},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0\x01\x1f\x0b"s, R"("\u0000\u0001\u001f\u000b")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7", "\"\\u2028\\u2029\xE2\x80\xA7\""},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.in), c.want) << c.in;
  for (int b = 0; b < 0x20; ++b) {
    const std::string w = Written(std::string(1, static_cast<char>(b)));
    const bool short_form = b == 8 || b == 9 || b == 10 || b == 12 || b == 13;
    EXPECT_EQ(w.size(), short_form ? 4u : 8u) << b;
  }
}

TEST(WriterTest, ReadingWhatWasWrittenGivesTheDecodedValue) {
  std::vector<std::string> inputs;
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  // The backslash must stay last, because Decoded also runs on the raw input: there a lone final
  // backslash is kept, while one with bytes after it would be read as an escape.
  inputs.push_back("\xE2\x80\xA8 \xF0\x9F\x98\x80 \xE2\x82 <&> \"q\" \\");
  for (const std::string& in : inputs) {
    const std::string w = Written(in);
    ASSERT_TRUE(Validate(w).ok()) << w;
    EXPECT_EQ(Decoded(std::string_view(w).substr(1, w.size() - 2)), Decoded(in)) << w;
  }
}

TEST(WriterTest, ObjectIsCompactInGivenOrder) {
  // The leading x shows that AppendObject adds to the string and does not replace it.
  std::string out = "x";
  AppendObject({{"type", "pong"}, {"b", ""}, {"a", "<"}}, &out);
  EXPECT_EQ(out, R"(x{"type":"pong","b":"","a":"\u003c"})");
}

}  // namespace
}  // namespace tolvane::json

namespace tolvane::json {
namespace {

TEST(DecodeObjectTest, RawFieldsKeepTheValueTextForNestedDecoding) {
  std::string type;
  std::string_view list = "unset";
  std::string_view number;
  const Field fields[] = {{"type", &type}, {"devices", &list}, {"n", &number}};
  ASSERT_TRUE(
      DecodeObject(R"({"devices" : [ {"a":"]"}, [1,2] ,"x\"]"] , "type":"t","n":12})", fields)
          .ok());
  EXPECT_EQ(type, "t");
  EXPECT_EQ(list, R"([ {"a":"]"}, [1,2] ,"x\"]"])");
  EXPECT_EQ(number, "12");
  list = "unset";
  ASSERT_TRUE(DecodeObject(R"({"devices":null})", fields).ok());
  EXPECT_EQ(list, "unset");

  std::vector<std::string> elements;
  auto collect = [&](std::string_view e) {
    elements.emplace_back(e);
    return Error();
  };
  ASSERT_TRUE(ForEachElement(R"([ {"a":"]"}, [1,2] ,"x\"]", 3 ,{} ])", collect).ok());
  EXPECT_EQ(elements, (std::vector<std::string>{R"({"a":"]"})", "[1,2]", R"("x\"]")", "3", "{}"}));
  elements.clear();
  EXPECT_TRUE(ForEachElement(" [ ] ", collect).ok());
  EXPECT_TRUE(ForEachElement("null", collect).ok());
  EXPECT_TRUE(elements.empty());
  EXPECT_FALSE(ForEachElement("{}", collect).ok());
  EXPECT_FALSE(ForEachElement("[1,]", collect).ok());
  EXPECT_TRUE(elements.empty());
  Error stop = ForEachElement("[1,2,3]", [&](std::string_view e) {
    elements.emplace_back(e);
    return e == "2" ? Error::New("stop") : Error();
  });
  EXPECT_EQ(stop.text(), "stop");
  EXPECT_EQ(elements, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace tolvane::json

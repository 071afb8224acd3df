#include "internal/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { SetSink(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineFormat) {
  TOLVANE_LOG("[hub] hello %s %d", "world", 7);
  int line = __LINE__ - 1;
  ASSERT_EQ(lines_.size(), 1u);
  std::regex re(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:(\d+): \[hub\] hello world 7\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines_[0], m, re)) << lines_[0];
  EXPECT_EQ(std::stoi(m[1]), line);
}

TEST_F(LogTest, NewlineAddedOnlyWhenMissing) {
  TOLVANE_LOG("ends with newline\n");
  TOLVANE_LOG("%s", "");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].ends_with(": ends with newline\n"));
  EXPECT_TRUE(lines_[1].ends_with(": \n"));
}

TEST_F(LogTest, LongMessageKeptWhole) {
  std::string big(5000, 'x');
  TOLVANE_LOG("%s", big.c_str());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with(big + "\n"));
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < 200; i++) TOLVANE_LOG("%s", body.c_str());
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 1600u);
  for (const auto& l : lines_) {
    std::string body = l.substr(l.size() - 301, 300);
    EXPECT_EQ(body, std::string(300, body[0]));
  }
}

TEST(EscapeTest, EveryByteThatIsNotPrintableText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain id", "plain id"},
      {"a\nb", "a\\nb"},
      {"t\tr\r", "t\\tr\\r"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      // Printable non-ASCII text stays, from two to four bytes.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      // C1 controls: U+0080, U+009B (CSI), U+009D (OSC), U+009F; U+00A0 is text.
      {"\xc2\x80\xc2\x9b"
       "31m\xc2\x9d\xc2\x9f\xc2\xa0",
       "\\xc2\\x80\\xc2\\x9b31m\\xc2\\x9d\\xc2\\x9f\xc2\xa0"},
      // Bidirectional controls, and the line and paragraph separators.
      {"\xd8\x9c|\xe2\x80\x8e|\xe2\x80\x8f|\xe2\x80\xaa|\xe2\x80\xae|\xe2\x81\xa6|\xe2\x81\xa9",
       "\\xd8\\x9c|\\xe2\\x80\\x8e|\\xe2\\x80\\x8f|\\xe2\\x80\\xaa|\\xe2\\x80\\xae|\\xe2\\x81\\xa6|"
       "\\xe2\\x81\\xa9"},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "a\\xe2\\x80\\xa8z\\xe2\\x80\\xa9"},
      // Neighbours of those ranges are text.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa"},
      // Bytes outside any valid sequence: a lone C1 byte, a cut, overlong and surrogate forms.
      {"\x9b[2J", "\\x9b[2J"},
      {"\xff\xc3", "\\xff\\xc3"},
      {"\xc1\x9b", "\\xc1\\x9b"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

TEST(EscapeTest, LongValuesAreCutAtACharacterBoundary) {
  const std::string a255(255, 'a');
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"256 bytes whole", std::string(256, 'x'), std::string(256, 'x')},
      {"257 bytes", std::string(257, 'x'), std::string(256, 'x') + "...(+1 bytes)"},
      {"1 MiB", std::string(1 << 20, 'x'), std::string(256, 'x') + "...(+1048320 bytes)"},
      // A two-byte character across the limit is left out whole.
      {"character across the limit", a255 + "\xc3\xa9" + "b", a255 + "...(+3 bytes)"},
      {"character ending at the limit", a255.substr(1) + "\xc3\xa9" + "b",
       a255.substr(1) + "\xc3\xa9...(+1 bytes)"},
      // The limit counts the value's bytes, not the escaped text.
      {"escapes", std::string(300, '\n'),
       [] {
         std::string w;
         for (int i = 0; i < 256; i++) w += "\\n";
         return w + "...(+44 bytes)";
       }()},
      {"invalid bytes", std::string(257, '\xff'),
       [] {
         std::string w;
         for (int i = 0; i < 256; i++) w += "\\xff";
         return w + "...(+1 bytes)";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace tolvane::log

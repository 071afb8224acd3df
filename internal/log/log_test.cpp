#include "internal/log/log.h"
#include "tests/support/log_line.h"

#include <gtest/gtest.h>

#include <optional>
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
  std::optional<tolvane::testing::LogLine> parsed = tolvane::testing::ParseLogLine(lines_[0]);
  ASSERT_TRUE(parsed) << lines_[0];
  EXPECT_EQ(parsed->file, "log_test.cpp");
  EXPECT_EQ(parsed->line, line);
  EXPECT_EQ(parsed->message, "[hub] hello world 7\n");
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

TEST(EscapeTest, ControlBytesAndBackslash) {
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
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvane::log

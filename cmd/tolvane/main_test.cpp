// The relay binary's start-up as the log shows it: the arguments it ignores, and the lines that
// reach standard error on the way out when listening fails.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_line.h"
#include "tests/support/relay_process.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(MainTest, NamesTheIgnoredArgumentsAndWritesEveryLineBeforeItExits) {
  // "::" without brackets cannot be listened on, so each run ends on the fatal path at once.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> ignored;  // the ignored-arguments message, if any
  };
  const Case cases[] = {
      {{"-port", "1"}, std::nullopt},
      {{"-port", "1", "x", "-addr", "127.0.0.1"}, "[relay] ignoring arguments: x -addr 127.0.0.1"},
      {{"-port", "1", "--", "-addr", "127.0.0.1"}, "[relay] ignoring arguments: -addr 127.0.0.1"},
      {{"-port", "1", "-", "a b", "", "\x1b[2J"},
       "[relay] ignoring arguments: - \"a b\" \"\" \\x1b[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::unique_ptr<RelayProcess> relay =
        RelayProcess::Start({.args = c.args, .env = {"RELAY_ADDR=::"}});
    ASSERT_NE(relay, nullptr);
    std::optional<int> status = relay->WaitForExit(30s);
    ASSERT_TRUE(status) << relay->StderrText();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    std::vector<std::string> messages;
    for (const std::string& line : relay->Lines()) {
      std::optional<LogLine> parsed = ParseLogLine(line);
      ASSERT_TRUE(parsed) << line;
      messages.emplace_back(parsed->message);
    }
    std::vector<std::string> want = {"Tolvane Server starting on :::1"};
    if (c.ignored) want.push_back(*c.ignored);
    want.push_back("[relay] starting on :::1");
    // The fatal line is the last thing the process does before it exits.
    ASSERT_EQ(messages.size(), want.size() + 1) << relay->StderrText();
    EXPECT_TRUE(messages.back().starts_with("server error: ")) << messages.back();
    messages.pop_back();
    EXPECT_EQ(messages, want);
  }
}

}  // namespace
}  // namespace tolvane::testing

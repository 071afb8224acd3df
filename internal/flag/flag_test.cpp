/*
 * Checks the option parser through its public functions: the usage text, what Parse accepts,
 * refuses or answers with help, and the helpers ParseInt64 and Quote, which are called directly.
 * The tests that parse relay command lines build a fresh RelayFlags for each row, because Parse
 * writes into the option values and the remaining arguments, and a shared set could carry one
 * row's results into the next. Output is collected in a string through SetOutput, so a test can
 * compare the exact bytes printed or show that nothing was.
 */
#include "internal/flag/flag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::flag {
namespace {

// The exact usage text of RelayFlags. -addr stands before -port although port is defined first,
// since options are listed by name. The string default is quoted, the int default is not.
constexpr char kUsage[] =
    "Usage of ./tolvane:\n"
    "  -addr string\n"
    "    \tlisten address (default \"0.0.0.0\")\n"
    "  -port int\n"
    "    \tlisten port (default 8443)\n";

// The relay's two options in a FlagSet whose output is captured.
struct RelayFlags {
  // Members are initialized in declaration order, so `set` has to stay above `port` and `addr`,
  // whose initializers call into it.
  FlagSet set{"./tolvane"};
  std::string output;
  int64_t* port = set.Int64("port", 8443, "listen port");
  std::string* addr = set.String("addr", "0.0.0.0", "listen address");

  RelayFlags() {
    // The callback appends, so the text may arrive in several pieces. It captures `this`, so the
    // object must stay where it was built; FlagSet cannot be copied, which rules out copying or
    // moving a RelayFlags too.
    set.SetOutput([this](std::string_view text) { output.append(text); });
  }
};

TEST(FlagSetTest, UsageTextIsSortedWithTypeWordsTabsAndDefaults) {
  RelayFlags flags;
  EXPECT_EQ(flags.set.Usage(), kUsage);
}

TEST(FlagSetTest, UsageLeavesOutEmptyAndZeroDefaultsAndIndentsUsageLines) {
  FlagSet set("prog");
  set.String("name", "", "a name");
  // The newline in the usage text starts a second line, which must get the same indent as the
  // first. The zero default adds no "(default 0)".
  set.Int64("count", 0, "how many\nat most");
  // This default holds a quote and a newline; both must come out escaped, which keeps the default
  // on one line.
  set.String("quoted", "a\"b\n", "q");
  set.Int64("neg", -3, "n");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -count int\n"
            "    \thow many\n"
            "    \tat most\n"
            "  -name string\n"
            "    \ta name\n"
            "  -neg int\n"
            "    \tn (default -3)\n"
            "  -quoted string\n"
            "    \tq (default \"a\\\"b\\n\")\n");
}

TEST(FlagSetTest, GoodCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string addr;
    std::vector<std::string> rest;
  };
  // "--" is dropped from the remaining arguments, while a lone "-", an empty argument or a plain
  // word stops parsing and stays as their first element. "-addr=" sets an empty string and does
  // not reach for the next argument, and "-addr=a=b" is split at the first "=" only.
  const Case cases[] = {
      {{}, 8443, "0.0.0.0", {}},
      {{"-port", "7000"}, 7000, "0.0.0.0", {}},
      {{"--port", "7000"}, 7000, "0.0.0.0", {}},
      {{"-port=7000"}, 7000, "0.0.0.0", {}},
      {{"--port=7000", "--addr=::1"}, 7000, "::1", {}},
      {{"-addr", "127.0.0.1", "-port", "1", "-port", "2"}, 2, "127.0.0.1", {}},
      {{"-addr="}, 8443, "", {}},
      {{"-addr", "-port"}, 8443, "-port", {}},  // the next argument is the value, dash or not
      {{"-addr", "--"}, 8443, "--", {}},
      {{"-addr=a=b"}, 8443, "a=b", {}},
      {{"-port", "1", "--", "-port", "2"}, 1, "0.0.0.0", {"-port", "2"}},
      {{"-port", "1", "-", "-port", "2"}, 1, "0.0.0.0", {"-", "-port", "2"}},
      {{"-port", "1", "serve", "-port", "2"}, 1, "0.0.0.0", {"serve", "-port", "2"}},
      {{"", "-port", "2"}, 8443, "0.0.0.0", {"", "-port", "2"}},
      {{"--"}, 8443, "0.0.0.0", {}},
  };
  for (const Case& c : cases) {
    // The assertions below are shared by all rows, so the trace is what tells which command line
    // failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RelayFlags flags;
    ParseOutcome outcome = flags.set.Parse(c.args);
    EXPECT_EQ(outcome.kind, ParseKind::kOk);
    EXPECT_EQ(*flags.port, c.port);
    EXPECT_EQ(*flags.addr, c.addr);
    EXPECT_EQ(flags.set.Args(), c.rest);
    EXPECT_EQ(flags.output, "");
  }
}

TEST(FlagSetTest, HelpPrintsOnlyTheUsageText) {
  // "-help=1" shows that an attached value does not matter. In the last row -port is read first,
  // then -h ends parsing before the undefined -bad could turn the outcome into an error.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=1"}, {"-port", "1", "-h", "-bad"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RelayFlags flags;
    ParseOutcome outcome = flags.set.Parse(args);
    EXPECT_EQ(outcome.kind, ParseKind::kHelp);
    EXPECT_EQ(outcome.ExitStatus(), 0);
    EXPECT_EQ(flags.output, kUsage);
  }
}

TEST(FlagSetTest, AnOptionNamedHelpIsAnOrdinaryOption) {
  FlagSet set("p");
  std::string output;
  set.SetOutput([&](std::string_view text) { output.append(text); });
  // Defining "h" takes the name away from the built-in help, so "-h x" stores "x" and prints
  // nothing.
  std::string* h = set.String("h", "", "h");
  EXPECT_EQ(set.Parse({"-h", "x"}).kind, ParseKind::kOk);
  EXPECT_EQ(*h, "x");
  EXPECT_EQ(output, "");
}

TEST(FlagSetTest, BadCommandLinesPrintTheirLineThenTheUsageText) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Messages name an option with one dash however it was typed, so "--nope=1" is reported as
  // -nope, but a syntax error repeats the whole argument. Option names are case-sensitive: "-Port"
  // is not "-port".
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-addr", "x", "--addr"}, "flag needs an argument: -addr"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", " 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "7\n\"\\"}, "invalid value \"7\\n\\\"\\\\\" for flag -port: parse error"},
      // The first error ends parsing.
      {{"-nope", "-port"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RelayFlags flags;
    ParseOutcome outcome = flags.set.Parse(c.args);
    EXPECT_EQ(outcome.kind, ParseKind::kError);
    EXPECT_EQ(outcome.ExitStatus(), 2);
    EXPECT_EQ(outcome.message, c.line);
    // The message in the outcome has no newline; the printed form adds one before the usage text.
    EXPECT_EQ(flags.output, c.line + "\n" + kUsage);
  }
}

TEST(ParseInt64Test, Syntax) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    IntError err;
    int64_t value;
  };
  // Both 0x20FB (8192 + 240 + 11) and octal 020373 (8192 + 192 + 56 + 3) make 8443. "08" fails
  // because the leading 0 selects octal, and "0_17" is octal 17, which is 15. 0x8000000000000000
  // is 2^63, one more than kMax, so it is out of range and must not wrap to a negative number.
  const Case cases[] = {
      {"0", IntError::kNone, 0},
      {"8443", IntError::kNone, 8443},
      {"+8443", IntError::kNone, 8443},
      {"-8443", IntError::kNone, -8443},
      {"0x20FB", IntError::kNone, 8443},
      {"0X20fb", IntError::kNone, 8443},
      {"-0x10", IntError::kNone, -16},
      {"0o20373", IntError::kNone, 8443},
      {"0O17", IntError::kNone, 15},
      {"020373", IntError::kNone, 8443},
      {"00", IntError::kNone, 0},
      {"0b10", IntError::kNone, 2},
      {"0B11", IntError::kNone, 3},
      {"1_000", IntError::kNone, 1000},
      {"0x_20_FB", IntError::kNone, 8443},
      {"0_17", IntError::kNone, 15},
      {"-1_0", IntError::kNone, -10},
      {"9223372036854775807", IntError::kNone, kMax},
      {"-9223372036854775808", IntError::kNone, kMin},
      {"0x7fffffffffffffff", IntError::kNone, kMax},
      {"", IntError::kSyntax, 0},
      {"+", IntError::kSyntax, 0},
      {"-", IntError::kSyntax, 0},
      {"+-1", IntError::kSyntax, 0},
      {"abc", IntError::kSyntax, 0},
      {"08", IntError::kSyntax, 0},
      {"0x", IntError::kSyntax, 0},
      {"0b", IntError::kSyntax, 0},
      {"0b2", IntError::kSyntax, 0},
      {"0o8", IntError::kSyntax, 0},
      {"0xg", IntError::kSyntax, 0},
      {"1__0", IntError::kSyntax, 0},
      {"_1", IntError::kSyntax, 0},
      {"1_", IntError::kSyntax, 0},
      {"-_1", IntError::kSyntax, 0},
      {" 1", IntError::kSyntax, 0},
      {"1 ", IntError::kSyntax, 0},
      {"9000abc", IntError::kSyntax, 0},
      {"1.5", IntError::kSyntax, 0},
      {"9223372036854775808", IntError::kRange, 0},
      {"-9223372036854775809", IntError::kRange, 0},
      {"0x8000000000000000", IntError::kRange, 0},
      {"18446744073709551616", IntError::kRange, 0},
      // An overflow is found before a bad character that follows it.
      {"99999999999999999999x", IntError::kRange, 0},
      {"99999999999999999999_", IntError::kRange, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 12345 is a marker: after an error the output must be untouched, so the marker is expected
    // back and the row's own value is ignored.
    int64_t value = 12345;
    EXPECT_EQ(ParseInt64(c.text, &value), c.err);
    EXPECT_EQ(value, c.err == IntError::kNone ? c.value : 12345);
  }
}

TEST(QuoteTest, EscapesQuotesControlsAndBadBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte-order mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD itself prints
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},        // private use
  };
  for (const Case& c : cases) {
    // The expected output serves as the trace because it shows control and invalid bytes in
    // escaped form.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace tolvane::flag

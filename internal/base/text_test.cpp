/*
 * Checks the text helpers against literal inputs, with one table of byte sequences driving both
 * the decoder and the whole-string check.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

TEST(TextTest, TrimBlanksTakesSpacesAndTabsOnly) {
  EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\ra\n"), "\ra\n");
}

TEST(TextTest, UrlSchemes) {
  for (const char* good : {"http", "ws", "a", "svn+ssh", "x-y.z9"}) EXPECT_TRUE(IsUrlScheme(good));
  // The last one starts with a byte outside ASCII, so it fails as a non-letter.
  for (const char* bad : {"", "9p", "+a", "ht tp", "a_b", "é"}) EXPECT_FALSE(IsUrlScheme(bad));
}

TEST(TextTest, Utf8SequencesFollowRfc3629) {
  struct Case {
    std::string bytes;
    size_t length;  // of the first sequence; 0: not valid
    uint32_t cp;
  } cases[] = {
      {"A", 1, 0x41},
      {"\xC2\xA9", 2, 0xA9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},          // overlong
      {"\xE0\x80\x80", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // continuation byte alone
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    uint32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes, &cp), c.length);
    // A failed decode leaves cp unwritten, so there is nothing to compare.
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    // Each entry holds a single sequence or a broken one, so decoding its start settles the whole
    // string.
    EXPECT_EQ(ValidUtf8(c.bytes), c.length != 0);
    // Placed mid-string, a cut-short sequence meets a space where a continuation byte is due,
    // rather than the end.
    EXPECT_EQ(ValidUtf8("ok " + c.bytes + " ok"), c.length != 0);
  }
  EXPECT_TRUE(ValidUtf8(""));
}

}  // namespace
}  // namespace tolvane

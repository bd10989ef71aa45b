/*
 * Checks the text helpers through tables of input and expected output: durations, quoting, lists,
 * trimming and time stamps. Quoting rests on the same idea of printable that isPrintable is tested
 * for, and logText falls back to the quoted form when a text is empty or holds something
 * unprintable.
 */
#include "base/text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace quelta {
namespace {

// Below a minute a single unit is used, with a fraction free of trailing zeros: 2100ms gives 2.1s.
// From a minute up the smaller units are written even when zero, so 2h gives 2h0m0s.
TEST(Text, DurationForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {850us, "850µs"},
      {1500ns, "1.5µs"},
      {1503us, "1.503ms"},
      {1ms + 1ns, "1.000001ms"},
      {2100ms, "2.1s"},
      {1s, "1s"},
      {59s + 999ms, "59.999s"},
      {90s, "1m30s"},
      {1h + 2min + 3s, "1h2m3s"},
      {2h, "2h0m0s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(Text, QuoteEscapes) {
  // The input is a std::string because one case holds a NUL; its length 5 counts n, u, l, the NUL
  // and x.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"Máy in bếp", "\"Máy in bếp\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\x7f", "\"\\x7f\""},
      {"\xc2\x85", "\"\\u0085\""},
      // Spaces and format characters that look like nothing or like a plain space.
      {"no\u00a0break", "\"no\\u00a0break\""},
      {"zero\u200bwidth", "\"zero\\u200bwidth\""},
      {"\u2028\u2029\u3000\ufeff\u00ad\u202e", "\"\\u2028\\u2029\\u3000\\ufeff\\u00ad\\u202e\""},
      {"\U000e0001\U0010fffd", "\"\\U000e0001\\U0010fffd\""},  // tag character, private use
      {"\xef\xbf\xbe", "\"\\ufffe\""},                         // not a character
      // Surrogates and over-long forms are invalid UTF-8: their bytes are escaped.
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      // Printable beyond ASCII: letters, symbols, emoji, combining marks.
      {"€ ₫ 😀 e\u0301 日本", "\"€ ₫ 😀 e\u0301 日本\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// Outside text in a log line: as it is while printable, else quoted, so that it never
// starts a line of its own.
TEST(Text, LogTextQuotesOnlyWhatCouldForgeALine) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"http://img.example/a b.png?x=\"1\"", "http://img.example/a b.png?x=\"1\""},
      {"Bếp 80", "Bếp 80"},
      {"", "\"\""},
      {"a\r\nPRINT_OK: forged", "\"a\\r\\nPRINT_OK: forged\""},
      {"tab\there", "\"tab\\there\""},
      {"bad\xff", "\"bad\\xff\""},
      {"zero\u200bwidth", "\"zero\\u200bwidth\""},
  };
  // Quotes and spaces alone do not cause quoting, as the address with x="1" shows.
  for (const auto& c : cases) EXPECT_EQ(logText(c.in), c.want) << c.in;
}

TEST(Text, PrintableCodePoints) {
  for (char32_t cp : {U' ', U'a', U'~', U'\u00a1', U'\u00e1', U'\u1ebf', U'\u20ab', U'\U0001f600'}) {
    EXPECT_TRUE(isPrintable(cp)) << static_cast<unsigned>(cp);
  }
  // Here are controls, spaces other than the plain one, a surrogate, private use and the
  // unassigned U+0378.
  for (char32_t cp : {U'\0', U'\t', char32_t{0x7f}, char32_t{0x9f}, U'\u00a0', U'\u200b', U'\u2028',
                      U'\u3000', U'\ufeff', char32_t{0xd800}, U'\ue000', char32_t{0x0378}, char32_t{0x10ffff}}) {
    EXPECT_FALSE(isPrintable(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(Text, ListForm) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"a"}), "[a]");
  // Items are joined by a space without quoting, so the three names cannot be told apart again
  // from the result.
  EXPECT_EQ(formatList({"Front 80", "Label 1", "c"}), "[Front 80 Label 1 c]");
}

TEST(Text, TrimAndFold) {
  EXPECT_EQ(trimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_TRUE(equalsFoldAscii("Printer_Name", "printer_name"));
  EXPECT_FALSE(equalsFoldAscii("printer", "printers"));
}

TEST(Text, TimeForms) {
  // The last field is microseconds; the flag of formatLogPrefix decides whether they are written.
  CivilTime t{2025, 3, 1, 14, 5, 9, 123456};
  EXPECT_EQ(formatDateTime(t), "2025-03-01 14:05:09");
  EXPECT_EQ(formatLogPrefix(t, true), "2025/03/01 14:05:09.123456");
  EXPECT_EQ(formatLogPrefix(t, false), "2025/03/01 14:05:09");
}

}  // namespace
}  // namespace quelta

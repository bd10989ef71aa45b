#include "base/text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace quelta {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Text, ListForm) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"a"}), "[a]");
  EXPECT_EQ(formatList({"Front 80", "Label 1", "c"}), "[Front 80 Label 1 c]");
}

TEST(Text, TrimAndFold) {
  EXPECT_EQ(trimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_TRUE(equalsFoldAscii("Printer_Name", "printer_name"));
  EXPECT_FALSE(equalsFoldAscii("printer", "printers"));
}

TEST(Text, TimeForms) {
  CivilTime t{2025, 3, 1, 14, 5, 9, 123456};
  EXPECT_EQ(formatDateTime(t), "2025-03-01 14:05:09");
  EXPECT_EQ(formatLogPrefix(t, true), "2025/03/01 14:05:09.123456");
  EXPECT_EQ(formatLogPrefix(t, false), "2025/03/01 14:05:09");
}

}  // namespace
}  // namespace quelta

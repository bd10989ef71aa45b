#include "spooler/name_check.h"

#include <gtest/gtest.h>

namespace quelta::spooler {
namespace {

TEST(PrinterName, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"Kitchen", true},
      {"Máy in Bếp", true},
      {"\xF0\x9F\x96\xA8 printer", true},  // 4-byte sequence
      {"\xC3", false},                      // cut short
      {"\xC0\xAF", false},                  // overlong '/'
      {"\xE0\x80\xAF", false},              // overlong 3-byte
      {"\xED\xA0\x80", false},              // surrogate half
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\x80", false},                      // stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validUtf8(c.text), c.valid);
  }
}

TEST(PrinterName, RefusesEmptyNulAndBrokenText) {
  EXPECT_TRUE(checkPrinterName("Máy in Bếp").has_value());
  auto empty = checkPrinterName("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "printer name is empty");
  auto nul = checkPrinterName(std::string_view("Bar\0Kitchen", 11));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text(), "printer name \"Bar\\x00Kitchen\" contains a NUL character");
  EXPECT_FALSE(checkPrinterName("Bar\xFF").has_value());
}

}  // namespace
}  // namespace quelta::spooler

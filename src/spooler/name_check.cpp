// Printer names as the spooler layer accepts them: UTF-8, not empty, no NUL.
#include "spooler/name_check.h"

#include "base/text.h"

namespace quelta::spooler {

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

Status checkPrinterName(std::string_view name) {
  if (name.empty()) return fail("printer name is empty");
  if (name.find('\0') != std::string_view::npos)
    return fail(cat("printer name ", quote(name), " contains a NUL character"));
  if (!validUtf8(name)) return fail(cat("printer name ", quote(name), " is not valid UTF-8"));
  return {};
}

}  // namespace quelta::spooler

// Text forms: quoting, lists, durations, ASCII letter case, local date and time.
#include "base/text.h"

#include <cstdio>

namespace quelta {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, char32_t& cp) {
  // Plain char may be signed; without the cast a byte such as 0xE2 could turn negative and break
  // the comparisons below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest code point that really needs n bytes; the check at the end uses it to
    // refuse overlong forms.
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below from
  // reading past the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, values beyond Unicode and UTF-16 surrogates. The bytes C0 80, for
  // example, decode to 0, which is below min 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string fraction(int64_t whole, int64_t frac, int digits) {
  // whole.frac with frac having `digits` digits, trailing zeros dropped.
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Puts back the leading zeros to_string drops: 2.05 s has frac 50000000, eight characters,
  // padded to 050000000 and then trimmed to 05. frac must have no more than `digits` digits, or
  // the subtraction wraps around.
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8Len(s, i, cp);
    // Only the one bad byte is escaped and skipped, so decoding picks up again at the very next
    // byte and a valid character after it survives.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string logText(std::string_view s) {
  // Empty text becomes a visible pair of quotes instead of a gap in the log line.
  if (s.empty()) return quote(s);
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = utf8Len(s, i, cp);
    // One bad character is enough to have the whole text quoted, not just that character.
    if (n == 0 || !isPrintable(cp)) return quote(s);
    i += n;
  }
  return std::string(s);
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // The smallest int64_t has no positive counterpart, so negating it directly would overflow.
  // Adding 1 first keeps the negation in range, and the missing 1 is added back as unsigned.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL)
    return sign + fraction(static_cast<int64_t>(u / 1000), static_cast<int64_t>(u % 1000), 3) +
           "µs";
  if (u < 1000000000ULL)
    return sign +
           fraction(static_cast<int64_t>(u / 1000000), static_cast<int64_t>(u % 1000000), 6) +
           "ms";
  uint64_t secs = u / 1000000000ULL;
  int64_t frac = static_cast<int64_t>(u % 1000000000ULL);
  std::string out = sign;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h) out += std::to_string(h) + "h";
  // Minutes follow whenever hours are shown, even when zero, and seconds come in every case: 3600
  // s gives 1h0m0s, 90 s gives 1m30s.
  if (h || m) out += std::to_string(m) + "m";
  out += fraction(static_cast<int64_t>(s), frac, 9) + "s";
  return out;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Changes only the bytes A to Z, independent of the locale, so multi-byte UTF-8 characters pass
// through unharmed.
std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Letters outside ASCII must match byte for byte. The size check spares the two lowered copies
// when the lengths already differ.
bool equalsFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

std::string formatDateTime(const CivilTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string formatLogPrefix(const CivilTime& t, bool withMicros) {
  char buf[40];
  if (withMicros) {
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.micro);
  } else {
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
  }
  return buf;
}

}  // namespace quelta

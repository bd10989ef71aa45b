// Text forms used in log lines, errors and answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quelta {

// A double-quoted literal with escapes: \" \\ \n \t and friends, \xNN for invalid UTF-8
// bytes and other ASCII controls, \uNNNN or \UNNNNNNNN for every other code point that
// is not printable (no-break and zero-width spaces, format characters, separators,
// private use, unassigned); printable UTF-8 stays as it is.
std::string quote(std::string_view s);

// Outside text (an address, a URL, a printer name, an error a server or spooler gave) in a
// log line: as it is when it is not empty and every character is printable, so the line
// keeps its documented form; else quote(s), so that no line end or control character in
// it can start a line of its own or hide what follows.
std::string logText(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t cp);

// Items separated by single spaces inside square brackets: [a b c].
std::string formatList(const std::vector<std::string>& items);

// 850µs, 1.503ms, 2.1s, 1m30s, 1h2m3s, 0s; below one second the unit is ns, µs or ms.
std::string formatDuration(std::chrono::nanoseconds d);

std::string trimSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);
bool equalsFoldAscii(std::string_view a, std::string_view b);

// Broken-down local time (platform::localTime gives it for a time point).
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
};
// 2025-03-01 14:05:09
std::string formatDateTime(const CivilTime& t);
// 2025/03/01 14:05:09.123456 (withMicros) or 2025/03/01 14:05:09
std::string formatLogPrefix(const CivilTime& t, bool withMicros);

}  // namespace quelta

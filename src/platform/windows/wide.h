// UTF-8 <-> UTF-16 for the Windows adapters.
#pragma once

#include <string>
#include <string_view>

namespace quelta::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The system's message for an error code (trailing line end removed).
std::string systemMessage(unsigned long code);

}  // namespace quelta::platform::win

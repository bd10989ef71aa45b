// Printer names as the spooler layer accepts them: UTF-8 text, not empty, no NUL.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quelta::spooler {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(std::string_view s);

// An error naming what is wrong with a printer name, or nothing when it can be used.
// An empty name is refused: the spooler would take it for the print server itself.
Status checkPrinterName(std::string_view name);

}  // namespace quelta::spooler

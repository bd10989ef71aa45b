// The printer states as the agent names them, and the seam that reaches the spooler's
// answers on printers and jobs.
#include "spooler/spooler.h"

namespace quelta::spooler {

Tracking tracking;

std::string_view stateName(PrinterState state) {
  switch (state) {
    case PrinterState::ready: return "ready";
    case PrinterState::busy: return "busy";
    case PrinterState::paused: return "paused";
    case PrinterState::offline: return "offline";
    case PrinterState::error: return "error";
    case PrinterState::missing: return "missing";
    case PrinterState::unknown: return "unknown";
  }
  return "";
}

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::printed: return "printed";
    case Outcome::notPrinted: return "not_printed";
    case Outcome::mayPrint: return "may_print";
  }
  return "";
}

bool refusesJobs(PrinterState state) {
  return state == PrinterState::paused || state == PrinterState::offline || state == PrinterState::error;
}

}  // namespace quelta::spooler

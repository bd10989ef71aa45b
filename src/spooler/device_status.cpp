// Decoding the one-byte status answers of ESC/POS and TSPL printers.
#include "spooler/device_status.h"

#include <algorithm>

namespace quelta::spooler {

namespace {

constexpr bool bit(std::uint8_t b, int n) { return (b >> n) & 1; }

bool has(const DeviceStatus& s, std::string_view c) {
  return std::find(s.conditions.begin(), s.conditions.end(), c) != s.conditions.end();
}

}  // namespace

// The ESC/POS command reference, DLE EOT n (transmit real-time status); bits 0 and 7 of
// every answer are 0, bits 1 and 4 are 1:
//   n = 1, printer:       bit 2 drawer kick-out connector pin 3 high; bit 3 offline;
//                         bit 5 waiting for online recovery; bit 6 paper feed button pressed
//   n = 2, offline cause: bit 2 cover open; bit 3 paper being fed by the feed button;
//                         bit 5 printing stopped by paper end; bit 6 error occurred
//   n = 3, error cause:   bit 3 autocutter error; bit 5 unrecoverable error; bit 6
//                         automatically recoverable error (printing stops until the head
//                         has cooled); bit 2 is undefined
//   n = 4, roll paper:    bits 2 and 3 near end; bits 5 and 6 paper end
DeviceStatus decodeEscposStatus(const std::array<std::uint8_t, 4>& a) {
  const std::uint8_t printer = a[0], offline = a[1], error = a[2], paper = a[3];
  const bool coverOpen = bit(offline, 2);
  const bool feeding = bit(offline, 3) || bit(printer, 6);
  const bool paperEnd = bit(offline, 5) || bit(paper, 5) || bit(paper, 6);
  const bool nearEnd = bit(paper, 2) || bit(paper, 3);
  const bool cutter = bit(error, 3);
  const bool unrecoverable = bit(error, 5);
  const bool recovering = bit(error, 6);
  // The printer says it is offline, or that an error stopped it, without a cause we name.
  const bool stoppedUnexplained = (bit(printer, 3) || bit(printer, 5) || bit(offline, 6)) &&
                                  !(coverOpen || paperEnd || cutter || unrecoverable || recovering || feeding);

  DeviceStatus s;
  auto add = [&](bool on, const char* c) {
    if (on) s.conditions.emplace_back(c);
  };
  add(stoppedUnexplained, "offline");
  add(coverOpen, "cover-open");
  add(feeding, "paper-feed");
  add(paperEnd, "media-empty");
  add(nearEnd && !paperEnd, "media-low");
  add(cutter, "cutter-error");
  add(unrecoverable, "unrecoverable-error");
  add(recovering, "recoverable-error");
  s.drawerOpen = bit(printer, 2);
  add(*s.drawerOpen, "drawer-open");
  return s;
}

// The TSPL programming manual, ESC ! ? (printer status): bit 0 head opened, bit 1 paper
// jam, bit 2 out of paper, bit 3 out of ribbon, bit 4 pause, bit 5 printing, bit 6 cover
// opened, bit 7 other error.
DeviceStatus decodeTsplStatus(std::uint8_t b) {
  DeviceStatus s;
  auto add = [&](int n, const char* c) {
    if (bit(b, n)) s.conditions.emplace_back(c);
  };
  add(0, "head-open");
  add(1, "media-jam");
  add(2, "media-empty");
  add(3, "ribbon-empty");
  add(4, "paused");
  add(5, "printing");
  add(6, "cover-open");
  add(7, "other-error");
  return s;
}

bool stopsPrinting(std::string_view c) {
  return c != "paper-feed" && c != "media-low" && c != "drawer-open" && c != "printing" && c != "recoverable-error";
}

std::vector<std::string> stoppingConditions(const DeviceStatus& status) {
  std::vector<std::string> out;
  for (const auto& c : status.conditions)
    if (stopsPrinting(c)) out.push_back(c);
  return out;
}

std::vector<std::string> warningConditions(const DeviceStatus& status) {
  std::vector<std::string> out;
  for (const auto& c : status.conditions)
    if (c == "media-low" || c == "paper-feed" || c == "recoverable-error") out.push_back(c);
  return out;
}

PrinterStatus printerStatusOf(const DeviceStatus& status) {
  PrinterStatus p;
  p.reasons = status.conditions;
  const auto stopping = stoppingConditions(status);
  if (stopping.size() == 1 && stopping[0] == "paused")
    p.state = PrinterState::paused;
  else if (stopping.size() == 1 && stopping[0] == "offline")
    p.state = PrinterState::offline;
  else if (!stopping.empty())
    p.state = PrinterState::error;
  else if (has(status, "printing") || has(status, "recoverable-error"))
    p.state = PrinterState::busy;
  else
    p.state = PrinterState::ready;
  return p;
}

}  // namespace quelta::spooler

// What a receipt or label printer says of itself when asked on its own connection: the
// status requests of ESC/POS (DLE EOT 1 to 4) and TSPL (ESC ! ?), their one-byte answers,
// and the conditions those answers name. Pure rules, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spooler/spooler.h"

namespace quelta::spooler {

// The status requests, in the order they are asked.
inline constexpr std::array<std::array<std::uint8_t, 3>, 4> escposStatusRequests{{
    {0x10, 0x04, 0x01},  // printer
    {0x10, 0x04, 0x02},  // offline cause
    {0x10, 0x04, 0x03},  // error cause
    {0x10, 0x04, 0x04},  // roll paper sensor
}};
inline constexpr std::array<std::uint8_t, 3> tsplStatusRequest{0x1B, 0x21, 0x3F};

// Whether a byte can be the answer to a DLE EOT request: bits 1 and 4 set, 0 and 7 clear.
// Other bytes (automatic status blocks, noise) are not answers.
constexpr bool isEscposAnswer(std::uint8_t b) { return (b & 0x93) == 0x12; }

// What a printer reported. Conditions are keywords, each once, in this order:
//   ESC/POS: "offline", "cover-open", "paper-feed", "media-empty", "media-low",
//            "cutter-error", "unrecoverable-error", "recoverable-error", "drawer-open"
//   TSPL:    "head-open", "media-jam", "media-empty", "ribbon-empty", "paused",
//            "printing", "other-error"
struct DeviceStatus {
  std::vector<std::string> conditions;
  // The drawer kick-out connector's level (pin 3 high: open); ESC/POS only.
  std::optional<bool> drawerOpen;
  bool operator==(const DeviceStatus&) const = default;
};

// The answers to DLE EOT 1, 2, 3 and 4, in that order. "offline" is named only when no
// other stopping condition explains it and the paper is not being fed by the button.
DeviceStatus decodeEscposStatus(const std::array<std::uint8_t, 4>& answers);
// The answer to ESC ! ? (0x00: ready; bit 0x40 carries nothing here).
DeviceStatus decodeTsplStatus(std::uint8_t answer);

// Whether the condition keeps the printer from printing a job now: every condition but
// "paper-feed", "media-low", "drawer-open" and "printing".
bool stopsPrinting(std::string_view condition);
// The conditions that stop printing, in their order.
std::vector<std::string> stoppingConditions(const DeviceStatus& status);
// The conditions worth a warning before a job: "media-low", "paper-feed".
std::vector<std::string> warningConditions(const DeviceStatus& status);

// The printer's state from its own report: "paused" when paused is its only stopping
// condition, "offline" when offline is, "error" for any other stopping condition, "busy"
// while it prints, "ready" otherwise; the conditions are the reasons.
PrinterStatus printerStatusOf(const DeviceStatus& status);

}  // namespace quelta::spooler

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

// Whether a byte can be the answer to a DLE EOT request: bits 1 and 4 set, 0 and 7 clear
// (0xx1xx10b in the ESC/POS command reference). Other bytes are not answers, among them
// every byte of an automatic status back block (GS a): its first byte is 0xx1xx00b (bit 1
// clear) and the three after it 0xx0xxxxb (bit 4 clear).
constexpr bool isEscposAnswer(std::uint8_t b) { return (b & 0x93) == 0x12; }

// What a printer reported. Conditions are keywords, each once, in this order:
//   ESC/POS: "offline", "cover-open", "paper-feed", "media-empty", "media-low",
//            "cutter-error", "unrecoverable-error", "recoverable-error", "drawer-open"
//   TSPL:    "head-open", "media-jam", "media-empty", "ribbon-empty", "paused",
//            "printing", "cover-open", "other-error"
// "recoverable-error" is the automatically recoverable error (the head too hot): the
// printer holds what it receives and prints it once recovered.
struct DeviceStatus {
  std::vector<std::string> conditions;
  // The drawer kick-out connector's level (pin 3 high: open); ESC/POS only.
  std::optional<bool> drawerOpen;
  bool operator==(const DeviceStatus&) const = default;
};

// The answers to DLE EOT 1, 2, 3 and 4, in that order. "offline" is named only when no
// other condition explains it and the paper is not being fed by the button. Bits the
// command reference leaves undefined are not read.
DeviceStatus decodeEscposStatus(const std::array<std::uint8_t, 4>& answers);
// The answer to ESC ! ? (0x00: ready).
DeviceStatus decodeTsplStatus(std::uint8_t answer);

// Whether the condition keeps the printer from printing a job now: every condition but
// "paper-feed", "media-low", "drawer-open", "printing" and "recoverable-error".
bool stopsPrinting(std::string_view condition);
// The conditions that stop printing, in their order.
std::vector<std::string> stoppingConditions(const DeviceStatus& status);
// The conditions worth a warning before a job: "media-low", "paper-feed",
// "recoverable-error".
std::vector<std::string> warningConditions(const DeviceStatus& status);

// The printer's state from its own report: "paused" when paused is its only stopping
// condition, "offline" when offline is, "error" for any other stopping condition, "busy"
// while it prints or recovers by itself, "ready" otherwise; the conditions are the reasons.
PrinterStatus printerStatusOf(const DeviceStatus& status);

}  // namespace quelta::spooler

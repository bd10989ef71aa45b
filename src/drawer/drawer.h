// The cash drawer and the buzzer: POST /drawer sends the ESC/POS drawer pulse as a raw
// job of its own to the printer the configuration names for the drawer; the buzzer
// bytes follow a print job when the configuration's beep setting is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "http/http.h"

namespace quelta::drawer {

inline constexpr std::uint8_t drawerPulseOn = 25;    // x 2 ms = 50 ms
inline constexpr std::uint8_t drawerPulseOff = 250;  // x 2 ms = 500 ms
inline constexpr std::uint8_t escposBeepCount = 2;
inline constexpr std::uint8_t escposBeepDuration = 2;
inline constexpr int tsplSoundLevel = 2;
inline constexpr int tsplSoundInterval = 100;

// ESC p m t1 t2: connector pin 5 (m = 1) for pin 5, pin 2 (m = 0) for every other pin.
std::vector<std::uint8_t> drawerBytes(std::int64_t pin);

// "bill": ESC B 2 2; "label": "SOUND 2,100\r\n"; any other mode: nothing.
std::vector<std::uint8_t> buzzerBytes(std::string_view mode);

// POST /drawer. The body is not read: only the saved configuration counts.
void handleDrawerKick(const http::Request& request, http::Response& response);

// GET /drawer/status: {"open":true|false,"printer_name":...,"success":true} from the drawer
// connector's level as a network printer reached directly (tcp://) reports it. It never
// waits behind print jobs: while the printer is busy with one, the answer is what the
// printer last said, or 500 "Printer <name> did not report the drawer: busy" when it never
// answered. 500 with the reason when no drawer is configured, its printer is a spooler
// queue (the spooler cannot tell), or the printer could not be asked or did not say.
void handleDrawerStatus(const http::Request& request, http::Response& response);

// How the endpoint reports events: analytics::capture; a seam (app/seams.h).
extern std::function<void(const std::string& event, Json properties)> captureEvent;

}  // namespace quelta::drawer

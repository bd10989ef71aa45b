// What the program serves of itself: the configuration page at "/" and the test pages
// its test-print buttons print.
#pragma once

#include "http/http.h"

namespace quelta::app {

// GET /: the configuration page (no other site may show it in a frame).
void handleConfigPage(const http::Request& req, http::Response& res);

// GET /samples/receipt.png?width=576|384 (576 when absent): a calibration receipt exactly
// as wide as the print head of 80 mm or 58 mm paper. Any other width: 400.
void handleReceiptSample(const http::Request& req, http::Response& res);
// GET /samples/label.png?size=50x30|60x40 (50x30 when absent): a calibration label of
// exactly the label's dots. Any other size: 400.
void handleLabelSample(const http::Request& req, http::Response& res);

}  // namespace quelta::app

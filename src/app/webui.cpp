// GET /: the configuration page built into the program.
#include "app/webui.h"

#include <string_view>

namespace quelta::app {

// The page's bytes, generated from assets/config.html at build time (empty when the
// page is not part of this build).
extern const std::string_view configPageHTML;

void handleConfigPage(const http::Request&, http::Response& res) {
  // No other site may show the page in a frame (and trick a click on save or update).
  res.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
  res.setHeader("X-Frame-Options", "DENY");
  if (configPageHTML.empty()) {
    res.text(500, "config UI unavailable");
    return;
  }
  res.setHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  res.data(200, "text/html; charset=utf-8", std::string(configPageHTML));
}

}  // namespace quelta::app

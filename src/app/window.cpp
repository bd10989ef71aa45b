// The configuration window: the platform's own window, else the default browser.
#include "app/app.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace quelta::app {

void openInBrowser(const std::string& url) {
  if (std::string_view(platform::buildPlatform) == "windows") {
    (void)platform::startProcess("rundll32", {"url.dll,FileProtocolHandler", url});
  } else {
    (void)platform::startProcess("xdg-open", {url});
  }
}

// The page in a window of its own; the default browser when no window can be shown.
bool runConfigWindow() {
  platform::WebWindowOptions options;
  options.title = "Quelta Printer";
  options.url = configPageURL;
  options.width = 960;
  options.height = 720;
  auto shown = platform::showWebWindow(options);
  if (shown && *shown) return true;
  if (!shown) logf("WARN: config window unavailable: ", shown.error().text());
  openInBrowser(configPageURL);
  return false;
}

}  // namespace quelta::app

#include "app/app.h"
#include "platform/platform.h"

namespace quelta::app {

void openInBrowser(const std::string& url) {
  if (std::string_view(platform::buildPlatform) == "windows") {
    (void)platform::startProcess("rundll32", {"url.dll,FileProtocolHandler", url});
  } else {
    (void)platform::startProcess("xdg-open", {url});
  }
}

// Without a window of its own the page opens in the default browser.
bool runConfigWindow() {
  openInBrowser(configPageURL);
  return false;
}

}  // namespace quelta::app

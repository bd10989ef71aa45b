// The web window on Windows is hosted by WebView2 (platform/webview2.h).
#include "platform/webview2.h"
#include "platform/window.h"

namespace quelta::platform {

const Error errWebWindowUnavailable("web window unavailable");

Result<bool> showWebWindow(const WebWindowOptions& options) {
  auto shown = showWebView2Window(options.title, options.url, options.width, options.height);
  if (!shown) return fail(Error::wrapAs(shown.error().text(), errWebWindowUnavailable));
  return *shown;
}

void closeWebWindow() { closeWebView2Window(); }

}  // namespace quelta::platform

// The web window on Windows is hosted by WebView2 (platform/webview2.h); this generic
// entry point has no engine of its own here.
#include "platform/window.h"

namespace quelta::platform {

const Error errWebWindowUnavailable("web window unavailable");

Result<bool> showWebWindow(const WebWindowOptions&) {
  return fail(Error::wrap("no browser-engine window in this build", errWebWindowUnavailable));
}

}  // namespace quelta::platform

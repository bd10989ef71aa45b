// A top-level window that hosts a web page in Microsoft Edge WebView2 (Windows only;
// implemented in platform/windows/webview2_window.cpp). Nothing here includes an OS header.
#pragma once

#include <string>

#include "base/error.h"

namespace quelta::platform {

// Every error of showWebView2Window wraps this one: WebView2 could not show the page
// (no WebView2Loader.dll, no runtime, or a step of creating the window failed).
extern const Error errWebView2Unavailable;

// Creates a window titled `title` with a client area of `width` x `height` pixels,
// centred on the screen, whose WebView2 page shows `url` with the developer tools and
// the default context menus turned off; then runs the window's message loop on the
// calling thread until the user closes it. Answers true once the window was shown and
// closed. Answers an error (wrapping errWebView2Unavailable) when WebView2 is not
// available or anything fails before the page is shown; no window is left behind then,
// and the caller falls back to the default browser.
//
// WebView2Loader.dll is looked for beside the program first, then in the system's
// folders (never in the working directory). The environment is created before any
// window, so a machine without the runtime sees no window at all.
Result<bool> showWebView2Window(const std::string& title, const std::string& url, int width,
                                int height);

// Closes the window showWebView2Window shows, from any thread, as the user's close would.
// Asked while no window is up, the request is kept for the next window, which then
// closes as soon as it exists.
void closeWebView2Window();

}  // namespace quelta::platform

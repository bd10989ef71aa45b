// A top-level window showing one web page in the system's browser engine (WebKitGTK on
// Linux). Nothing here includes an OS header.
#pragma once

#include <string>

#include "base/error.h"

namespace quelta::platform {

// Every error of showWebWindow wraps this one when no window could be shown: no display,
// no browser engine in this build, or the engine could not start.
extern const Error errWebWindowUnavailable;

struct WebWindowOptions {
  std::string title;
  std::string url;
  int width = 960;
  int height = 720;
};

// Creates a window titled `title`, `width` x `height` pixels, centred on the screen,
// with the engine's developer tools off, loads `url` and runs the window's event loop
// on the calling thread until the user closes the window; then destroys it and answers
// true. Answers an error when the window cannot be created or the engine fails while
// it runs (the window is gone then as well).
Result<bool> showWebWindow(const WebWindowOptions& options);

// Closes the window showWebWindow shows, from any thread (a shutdown signal's watcher):
// it goes as if the user had closed it, and showWebWindow answers true. Asked while no
// window is up, the request is kept for the next window, which then closes as soon as it
// exists (showWebWindow answering true without showing the page).
void closeWebWindow();

}  // namespace quelta::platform

// The configuration window on Linux: a GTK window holding a WebKitGTK view. Builds
// without WebKit (QUELTA_WITH_WEBKIT off) answer "unavailable", so the caller opens the
// page in the default browser instead.
#include "platform/window.h"

#if QUELTA_WITH_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace quelta::platform {

const Error errWebWindowUnavailable("web window unavailable");

#if QUELTA_WITH_WEBKIT

namespace {

struct WindowRun {
  GtkWidget* window = nullptr;
  bool engineFailed = false;
  std::string failure;
};

void onDestroy(GtkWidget*, gpointer data) {
  static_cast<WindowRun*>(data)->window = nullptr;
  gtk_main_quit();
}

// The page's process is gone: the window can no longer show anything, so it closes and
// the caller falls back to the browser.
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  run->engineFailed = true;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: run->failure = "the page's process crashed"; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: run->failure = "the page's process ran out of memory"; break;
    default: run->failure = "the page's process ended"; break;
  }
  if (run->window != nullptr) gtk_widget_destroy(run->window);
}

}  // namespace

Result<bool> showWebWindow(const WebWindowOptions& options) {
  // gtk_init_check fails without a display (no DISPLAY or WAYLAND_DISPLAY that opens).
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(Error::wrap("cannot open a display", errWebWindowUnavailable));
  }

  WindowRun run;
  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(run.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(run.window), options.width, options.height);
  gtk_window_set_position(GTK_WINDOW(run.window), GTK_WIN_POS_CENTER);

  GtkWidget* view = webkit_web_view_new();
  if (view == nullptr) {
    gtk_widget_destroy(run.window);
    return fail(Error::wrap("cannot create the web view", errWebWindowUnavailable));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(run.window), view);

  g_signal_connect(run.window, "destroy", G_CALLBACK(onDestroy), &run);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &run);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_widget_show_all(run.window);
  gtk_main();

  if (run.window != nullptr) gtk_widget_destroy(run.window);
  // Let the engine finish tearing the view down before the caller goes on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  if (run.engineFailed) return fail(Error::wrap(run.failure, errWebWindowUnavailable));
  return true;
}

#else  // !QUELTA_WITH_WEBKIT

Result<bool> showWebWindow(const WebWindowOptions&) {
  return fail(Error::wrap("built without the WebKit window", errWebWindowUnavailable));
}

#endif

}  // namespace quelta::platform

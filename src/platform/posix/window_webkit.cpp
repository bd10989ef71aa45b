// The configuration window on Linux: a GTK window holding a WebKitGTK view.
// WebKitGTK is loaded only when a window is shown (the desktop form): linked into the
// program it would add tens of megabytes to every process, the service form included,
// and start threads of its own. Builds without WebKit (QUELTA_WITH_WEBKIT off), and
// machines where the libraries cannot be loaded, answer "unavailable", so the caller
// opens the page in the default browser instead.
#include "platform/window.h"

#include <mutex>
#include <utility>

#if QUELTA_WITH_WEBKIT
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace quelta::platform {

const Error errWebWindowUnavailable("web window unavailable");

#if QUELTA_WITH_WEBKIT

namespace {

// The library functions the window uses, looked up once in the loaded libraries.
struct WebKitApi {
#define QUELTA_WEBKIT_FUNCTIONS(X)                                                    \
  X(gtk_init_check) X(gtk_window_new) X(gtk_window_set_title)                         \
  X(gtk_window_set_default_size) X(gtk_window_set_position) X(gtk_widget_destroy)     \
  X(gtk_container_add) X(gtk_widget_show_all) X(gtk_main) X(gtk_main_quit)            \
  X(gtk_events_pending) X(gtk_main_iteration_do) X(g_signal_connect_data)             \
  X(webkit_web_view_new) X(webkit_web_view_get_settings)                              \
  X(webkit_settings_set_enable_developer_extras) X(webkit_web_view_load_uri) X(g_idle_add)
#define QUELTA_DECLARE(name) decltype(&::name) name = nullptr;
  QUELTA_WEBKIT_FUNCTIONS(QUELTA_DECLARE)
#undef QUELTA_DECLARE
};

Result<const WebKitApi*> loadWebKit() {
  static WebKitApi api;
  static std::string failure = [] {
    // The WebKit library brings GTK with it; both stay loaded for the process's life.
    void* lib = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return std::string("cannot load WebKitGTK: ") + (why ? why : "unknown error");
    }
    std::string missing;
#define QUELTA_RESOLVE(name)                                                   \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name));        \
  if (api.name == nullptr && missing.empty()) missing = #name;
    QUELTA_WEBKIT_FUNCTIONS(QUELTA_RESOLVE)
#undef QUELTA_RESOLVE
    return missing.empty() ? std::string() : "WebKitGTK lacks " + missing;
  }();
  if (!failure.empty()) return fail(Error::wrap(failure, errWebWindowUnavailable));
  return &api;
}

struct WindowRun {
  const WebKitApi* api = nullptr;
  GtkWidget* window = nullptr;
  bool engineFailed = false;
  std::string failure;
};

void onDestroy(GtkWidget*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  run->window = nullptr;
  run->api->gtk_main_quit();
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
  if (run->window != nullptr) run->api->gtk_widget_destroy(run->window);
}

// A close asked for from another thread: the window being shown, or a request waiting
// for the next one. The window is destroyed on its own thread, from an idle callback.
std::mutex closeMu;
WindowRun* shownWindow = nullptr;  // set while gtk_main runs for it
bool closePending = false;

gboolean closeFromIdle(gpointer) {
  GtkWidget* window = nullptr;
  const WebKitApi* api = nullptr;
  {
    std::lock_guard lock(closeMu);
    if (shownWindow == nullptr) return FALSE;  // closed meanwhile: the request is spent
    closePending = false;
    window = shownWindow->window;
    api = shownWindow->api;
  }
  if (window != nullptr) api->gtk_widget_destroy(window);
  return FALSE;
}

}  // namespace

void closeWebWindow() {
  std::lock_guard lock(closeMu);
  closePending = true;
  if (shownWindow != nullptr) shownWindow->api->g_idle_add(closeFromIdle, nullptr);
}

Result<bool> showWebWindow(const WebWindowOptions& options) {
  auto loaded = loadWebKit();
  if (!loaded) return fail(loaded.error());
  const WebKitApi& gtk = **loaded;

  // gtk_init_check fails without a display (no DISPLAY or WAYLAND_DISPLAY that opens).
  if (!gtk.gtk_init_check(nullptr, nullptr)) {
    return fail(Error::wrap("cannot open a display", errWebWindowUnavailable));
  }

  // The objects are used through their base types (plain casts: the checked-cast macros
  // would call into the libraries directly).
  WindowRun run;
  run.api = &gtk;
  run.window = gtk.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = reinterpret_cast<GtkWindow*>(run.window);
  gtk.gtk_window_set_title(window, options.title.c_str());
  gtk.gtk_window_set_default_size(window, options.width, options.height);
  gtk.gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  GtkWidget* view = gtk.webkit_web_view_new();
  if (view == nullptr) {
    gtk.gtk_widget_destroy(run.window);
    return fail(Error::wrap("cannot create the web view", errWebWindowUnavailable));
  }
  auto* webView = reinterpret_cast<WebKitWebView*>(view);
  WebKitSettings* settings = gtk.webkit_web_view_get_settings(webView);
  gtk.webkit_settings_set_enable_developer_extras(settings, FALSE);
  gtk.gtk_container_add(reinterpret_cast<GtkContainer*>(run.window), view);

  gtk.g_signal_connect_data(run.window, "destroy", G_CALLBACK(onDestroy), &run, nullptr,
                            static_cast<GConnectFlags>(0));
  gtk.g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated),
                            &run, nullptr, static_cast<GConnectFlags>(0));

  bool closeAtOnce = false;
  {
    std::lock_guard lock(closeMu);
    closeAtOnce = std::exchange(closePending, false);
    if (!closeAtOnce) shownWindow = &run;
  }
  if (!closeAtOnce) {
    gtk.webkit_web_view_load_uri(webView, options.url.c_str());
    gtk.gtk_widget_show_all(run.window);
    gtk.gtk_main();
    std::lock_guard lock(closeMu);
    shownWindow = nullptr;
  }

  if (run.window != nullptr) gtk.gtk_widget_destroy(run.window);
  // Let the engine finish tearing the view down before the caller goes on.
  while (gtk.gtk_events_pending()) gtk.gtk_main_iteration_do(FALSE);

  if (run.engineFailed) return fail(Error::wrap(run.failure, errWebWindowUnavailable));
  return true;
}

#else  // !QUELTA_WITH_WEBKIT

Result<bool> showWebWindow(const WebWindowOptions&) {
  return fail(Error::wrap("built without the WebKit window", errWebWindowUnavailable));
}

void closeWebWindow() {}

#endif

}  // namespace quelta::platform

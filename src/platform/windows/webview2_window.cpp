// The configuration window on Windows: a top-level window hosting Microsoft Edge WebView2.
//
// No WebView2 SDK header is used. The few COM interfaces the window calls are declared
// below as plain vtables, slot by slot in the order of Microsoft's WebView2.h (each table
// is a prefix of the real one: slots after the last one used are left out). Slots this
// window never calls are typed as `Slot`. WebView2Loader.dll is loaded at run time, so the
// program starts and falls back to the browser on machines without it.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/platform.h"
#include "platform/webview2.h"
#include "platform/windows/wide.h"

namespace quelta::platform {

const Error errWebView2Unavailable("WebView2 unavailable");

namespace {

// --- the WebView2 interfaces (prefixes of the SDK's vtables) ----------------------------

struct ICoreWebView2Settings;
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct EnvironmentCompleted;
struct ControllerCompleted;

using Slot = void*;  // a method this window never calls

#define QUELTA_IUNKNOWN_SLOTS(T)                                                   \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(T * self, REFIID riid, void** out); \
  ULONG(STDMETHODCALLTYPE* AddRef)(T * self);                                    \
  ULONG(STDMETHODCALLTYPE* Release)(T * self);

struct ICoreWebView2SettingsVtbl {  // e562e4f0-d7fa-43ac-8d71-c05150499f00
  QUELTA_IUNKNOWN_SLOTS(ICoreWebView2Settings)
  Slot get_IsScriptEnabled;
  Slot put_IsScriptEnabled;
  Slot get_IsWebMessageEnabled;
  Slot put_IsWebMessageEnabled;
  Slot get_AreDefaultScriptDialogsEnabled;
  Slot put_AreDefaultScriptDialogsEnabled;
  Slot get_IsStatusBarEnabled;
  Slot put_IsStatusBarEnabled;
  Slot get_AreDevToolsEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(ICoreWebView2Settings* self, BOOL enabled);
  Slot get_AreDefaultContextMenusEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(ICoreWebView2Settings* self,
                                                                 BOOL enabled);
};
struct ICoreWebView2Settings {
  const ICoreWebView2SettingsVtbl* lpVtbl;
};

struct ICoreWebView2Vtbl {  // 76eceacb-0462-4d94-ac83-423a6793775e
  QUELTA_IUNKNOWN_SLOTS(ICoreWebView2)
  HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2* self, ICoreWebView2Settings** settings);
  Slot get_Source;
  HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2* self, LPCWSTR uri);
};
struct ICoreWebView2 {
  const ICoreWebView2Vtbl* lpVtbl;
};

struct ICoreWebView2ControllerVtbl {  // 4d00c0d1-9434-4eb6-8078-8697a560334f
  QUELTA_IUNKNOWN_SLOTS(ICoreWebView2Controller)
  Slot get_IsVisible;
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(ICoreWebView2Controller* self, BOOL visible);
  Slot get_Bounds;
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(ICoreWebView2Controller* self, RECT bounds);
  Slot get_ZoomFactor;
  Slot put_ZoomFactor;
  Slot add_ZoomFactorChanged;
  Slot remove_ZoomFactorChanged;
  Slot SetBoundsAndZoomFactor;
  Slot MoveFocus;
  Slot add_MoveFocusRequested;
  Slot remove_MoveFocusRequested;
  Slot add_GotFocus;
  Slot remove_GotFocus;
  Slot add_LostFocus;
  Slot remove_LostFocus;
  Slot add_AcceleratorKeyPressed;
  Slot remove_AcceleratorKeyPressed;
  Slot get_ParentWindow;
  Slot put_ParentWindow;
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(ICoreWebView2Controller* self);
  HRESULT(STDMETHODCALLTYPE* Close)(ICoreWebView2Controller* self);
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(ICoreWebView2Controller* self,
                                               ICoreWebView2** webview);
};
struct ICoreWebView2Controller {
  const ICoreWebView2ControllerVtbl* lpVtbl;
};

struct ICoreWebView2EnvironmentVtbl {  // b96d755e-0319-4e92-a296-23436f46a1fc
  QUELTA_IUNKNOWN_SLOTS(ICoreWebView2Environment)
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(ICoreWebView2Environment* self,
                                                           HWND parent,
                                                           ControllerCompleted* handler);
};
struct ICoreWebView2Environment {
  const ICoreWebView2EnvironmentVtbl* lpVtbl;
};

#undef QUELTA_IUNKNOWN_SLOTS

// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
constexpr GUID iidEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
constexpr GUID iidControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr GUID iidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder,
                                                     PCWSTR userDataFolder, void* options,
                                                     EnvironmentCompleted* handler);
using AvailableVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder,
                                                    LPWSTR* version);

template <class T>
void release(T*& p) {
  if (p) p->lpVtbl->Release(p);
  p = nullptr;
}

// --- the two completion handlers ---------------------------------------------------------
// Each is a COM object of its own: the runtime holds a reference while the call is under
// way, and the handler keeps the result (with a reference to the created object) until its
// last reference goes, so a late answer never reaches freed memory.

template <class Self, class Created>
struct CompletedHandler {
  struct Vtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self* self, REFIID riid, void** out);
    ULONG(STDMETHODCALLTYPE* AddRef)(Self* self);
    ULONG(STDMETHODCALLTYPE* Release)(Self* self);
    HRESULT(STDMETHODCALLTYPE* Invoke)(Self* self, HRESULT result, Created* created);
  };

  static HRESULT STDMETHODCALLTYPE queryInterface(Self* self, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, iidUnknown) || IsEqualGUID(riid, Self::iid)) {
      *out = self;
      addRef(self);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(Self* self) { return ++self->refs; }
  static ULONG STDMETHODCALLTYPE releaseRef(Self* self) {
    ULONG left = --self->refs;
    if (left == 0) {
      release(self->created);
      delete self;
    }
    return left;
  }
  static HRESULT STDMETHODCALLTYPE invoke(Self* self, HRESULT result, Created* created) {
    if (self->done) return S_OK;
    self->done = true;
    self->result = result;
    if (SUCCEEDED(result) && created) {
      created->lpVtbl->AddRef(created);
      self->created = created;
    }
    return S_OK;
  }
  static constexpr Vtbl vtbl{queryInterface, addRef, releaseRef, invoke};

  const Vtbl* lpVtbl = &vtbl;
  std::atomic<ULONG> refs{1};
  bool done = false;
  HRESULT result = E_FAIL;
  Created* created = nullptr;
};

struct EnvironmentCompleted : CompletedHandler<EnvironmentCompleted, ICoreWebView2Environment> {
  static constexpr const GUID& iid = iidEnvironmentCompleted;
};
struct ControllerCompleted : CompletedHandler<ControllerCompleted, ICoreWebView2Controller> {
  static constexpr const GUID& iid = iidControllerCompleted;
};

// --- errors ------------------------------------------------------------------------------

Error unavailable(const std::string& why) {
  return Error::wrapAs("WebView2 unavailable: " + why, errWebView2Unavailable);
}

std::string hresultText(HRESULT hr) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
      << static_cast<unsigned long>(hr) << " (" << win::systemMessage(static_cast<unsigned long>(hr))
      << ")";
  return out.str();
}

// --- the loader --------------------------------------------------------------------------

struct Loader {
  HMODULE module = nullptr;
  CreateEnvironmentFn createEnvironment = nullptr;
  AvailableVersionFn availableVersion = nullptr;
};

// WebView2Loader.dll beside the program, else from the system's folders. The working
// directory is never searched, so a file dropped there is not loaded.
Result<Loader> loadLoader() {
  Loader l;
  if (auto exe = executablePath()) {
    std::filesystem::path beside = exe->parent_path() / L"WebView2Loader.dll";
    l.module = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (!l.module) {
    l.module = LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                              LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS);
  }
  if (!l.module) return fail(unavailable("load WebView2Loader.dll: " + win::systemMessage(GetLastError())));
  l.createEnvironment = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(l.module, "CreateCoreWebView2EnvironmentWithOptions")));
  l.availableVersion = reinterpret_cast<AvailableVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(l.module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!l.createEnvironment) {
    FreeLibrary(l.module);
    return fail(unavailable("WebView2Loader.dll lacks CreateCoreWebView2EnvironmentWithOptions"));
  }
  return l;
}

// --- waiting for a completion while the thread's messages flow --------------------------
// The runtime answers through this thread's message queue, so the wait pumps messages.
// False when the time ran out or the thread was asked to quit (the quit is passed on).
template <class Done>
bool pumpUntil(Done done, DWORD timeoutMs) {
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (!done()) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (done()) return true;
    }
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  return true;
}

constexpr DWORD creationTimeoutMs = 60000;

// --- the window --------------------------------------------------------------------------

constexpr const wchar_t* windowClass = L"QueltaPrinterWebView2";

struct WindowState {
  ICoreWebView2Controller* controller = nullptr;
  bool destroyed = false;
};

void fitToClient(HWND hwnd, ICoreWebView2Controller* controller) {
  RECT r{};
  GetClientRect(hwnd, &r);
  controller->lpVtbl->put_Bounds(controller, r);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case WM_SIZE:
      if (state && state->controller) fitToClient(hwnd, state->controller);
      return 0;
    case WM_MOVE:
      if (state && state->controller)
        state->controller->lpVtbl->NotifyParentWindowPositionChanged(state->controller);
      return 0;
    case WM_DESTROY:
      // The loops that run this window watch the flag; no quit message is posted, so a
      // caller's own message loop is left alone.
      if (state) state->destroyed = true;
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A window whose client area is width x height, centred in the screen's work area.
Result<HWND> createWindow(const std::string& title, int width, int height, WindowState* state) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = windowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail(unavailable("register window class: " + win::systemMessage(GetLastError())));

  const DWORD style = WS_OVERLAPPEDWINDOW;
  RECT frame{0, 0, width, height};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  int w = frame.right - frame.left;
  int h = frame.bottom - frame.top;
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int x = work.left + ((work.right - work.left) - w) / 2;
  int y = work.top + ((work.bottom - work.top) - h) / 2;
  if (x < work.left) x = work.left;
  if (y < work.top) y = work.top;

  std::wstring wideTitle = win::widen(title);
  HWND hwnd = CreateWindowExW(0, windowClass, wideTitle.c_str(), style, x, y, w, h, nullptr,
                              nullptr, instance, state);
  if (!hwnd) return fail(unavailable("create window: " + win::systemMessage(GetLastError())));
  return hwnd;
}

// A close asked for from another thread: the window being shown, or a request waiting
// for the next one. WM_CLOSE reaches the window through its thread's queue.
std::mutex closeMu;
HWND shownWindow = nullptr;
bool closePending = false;

// Makes `hwnd` the window a close request reaches. False when one was asked for before
// (it is spent then): the window is not to be shown at all.
bool watchForClose(HWND hwnd) {
  std::lock_guard lock(closeMu);
  if (std::exchange(closePending, false)) return false;
  shownWindow = hwnd;
  return true;
}

void stopWatchingForClose(HWND hwnd) {
  std::lock_guard lock(closeMu);
  if (shownWindow == hwnd) shownWindow = nullptr;
}

// Everything one showing of the window holds; the destructor lets go of it all in order.
struct Session {
  bool comInitialised = false;
  ICoreWebView2Environment* environment = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* webview = nullptr;
  ICoreWebView2Settings* settings = nullptr;
  WindowState state;
  HWND hwnd = nullptr;

  ~Session() {
    if (hwnd) stopWatchingForClose(hwnd);
    state.controller = nullptr;
    release(settings);
    release(webview);
    if (controller) controller->lpVtbl->Close(controller);
    release(controller);
    release(environment);
    if (hwnd && !state.destroyed) DestroyWindow(hwnd);
    UnregisterClassW(windowClass, GetModuleHandleW(nullptr));
    if (comInitialised) CoUninitialize();
  }
};

}  // namespace

void closeWebView2Window() {
  std::lock_guard lock(closeMu);
  if (shownWindow != nullptr) {
    PostMessageW(shownWindow, WM_CLOSE, 0, 0);
  } else {
    closePending = true;
  }
}

Result<bool> showWebView2Window(const std::string& title, const std::string& url, int width,
                                int height) {
  auto loader = loadLoader();
  if (!loader) return fail(loader.error());
  // The loader stays loaded from here on: the runtime may still call into it.

  Session s;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return fail(unavailable("initialise COM: " + hresultText(hr)));
  s.comInitialised = true;

  if (loader->availableVersion) {
    LPWSTR version = nullptr;
    hr = loader->availableVersion(nullptr, &version);
    bool found = SUCCEEDED(hr) && version && *version;
    if (version) CoTaskMemFree(version);
    if (!found) {
      return fail(unavailable("no WebView2 runtime is installed" +
                              (FAILED(hr) ? ": " + hresultText(hr) : std::string())));
    }
  }

  // The environment first: without a runtime no window ever appears.
  auto* envDone = new EnvironmentCompleted;
  hr = loader->createEnvironment(nullptr, nullptr, nullptr, envDone);
  bool answered = SUCCEEDED(hr) && pumpUntil([&] { return envDone->done; }, creationTimeoutMs);
  if (answered && SUCCEEDED(envDone->result) && envDone->created) {
    s.environment = envDone->created;
    envDone->created = nullptr;
  } else if (answered && SUCCEEDED(envDone->result)) {
    envDone->result = E_POINTER;
  }
  HRESULT envResult = FAILED(hr) ? hr : envDone->result;
  EnvironmentCompleted::releaseRef(envDone);
  if (FAILED(hr)) return fail(unavailable("create environment: " + hresultText(hr)));
  if (!answered) return fail(unavailable("create environment: no answer from the runtime"));
  if (!s.environment) return fail(unavailable("create environment: " + hresultText(envResult)));

  auto window = createWindow(title, width, height, &s.state);
  if (!window) return fail(window.error());
  s.hwnd = *window;
  if (!watchForClose(s.hwnd)) return true;  // closed before it was shown
  ShowWindow(s.hwnd, SW_SHOWNORMAL);
  UpdateWindow(s.hwnd);

  auto* ctlDone = new ControllerCompleted;
  hr = s.environment->lpVtbl->CreateCoreWebView2Controller(s.environment, s.hwnd, ctlDone);
  answered = SUCCEEDED(hr) &&
             pumpUntil([&] { return ctlDone->done || s.state.destroyed; }, creationTimeoutMs);
  if (answered && ctlDone->done && SUCCEEDED(ctlDone->result) && ctlDone->created) {
    s.controller = ctlDone->created;
    ctlDone->created = nullptr;
  }
  HRESULT ctlResult = FAILED(hr) ? hr : (ctlDone->done ? ctlDone->result : E_ABORT);
  if (SUCCEEDED(ctlResult) && !s.controller) ctlResult = E_POINTER;
  ControllerCompleted::releaseRef(ctlDone);
  // The user closed the window while the page was still being prepared.
  if (s.state.destroyed && !s.controller) return true;
  if (FAILED(hr)) return fail(unavailable("create controller: " + hresultText(hr)));
  if (!answered) return fail(unavailable("create controller: no answer from the runtime"));
  if (!s.controller) return fail(unavailable("create controller: " + hresultText(ctlResult)));

  hr = s.controller->lpVtbl->get_CoreWebView2(s.controller, &s.webview);
  if (FAILED(hr) || !s.webview) return fail(unavailable("get web view: " + hresultText(hr)));
  hr = s.webview->lpVtbl->get_Settings(s.webview, &s.settings);
  if (FAILED(hr) || !s.settings) return fail(unavailable("get settings: " + hresultText(hr)));
  hr = s.settings->lpVtbl->put_AreDevToolsEnabled(s.settings, FALSE);
  if (FAILED(hr)) return fail(unavailable("turn off developer tools: " + hresultText(hr)));
  hr = s.settings->lpVtbl->put_AreDefaultContextMenusEnabled(s.settings, FALSE);
  if (FAILED(hr)) return fail(unavailable("turn off context menus: " + hresultText(hr)));

  s.state.controller = s.controller;
  fitToClient(s.hwnd, s.controller);
  s.controller->lpVtbl->put_IsVisible(s.controller, TRUE);
  std::wstring wideUrl = win::widen(url);
  hr = s.webview->lpVtbl->Navigate(s.webview, wideUrl.c_str());
  if (FAILED(hr)) return fail(unavailable("navigate to " + url + ": " + hresultText(hr)));

  // The window is up: from here on only the user ends it.
  MSG msg;
  while (!s.state.destroyed) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) break;
    if (got == 0) {
      // Someone asked the thread to quit: close the window and pass the request on.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

}  // namespace quelta::platform

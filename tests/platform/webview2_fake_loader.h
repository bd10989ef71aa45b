// A stand-in for WebView2Loader.dll, for tests of the window code under wine (where no
// WebView2 runtime exists). It plays the runtime's part through the same COM vtables,
// answering asynchronously through the caller's message queue, and records what the
// window code asked of it.
#pragma once

enum FakeMode {
  fakeNoRuntime = 1,         // GetAvailableCoreWebView2BrowserVersionString finds nothing
  fakeEnvironmentFails = 2,  // the environment's completion reports E_FAIL
  fakeControllerFails = 3,   // the controller's completion reports E_ACCESSDENIED
  fakeShows = 4,             // everything works; the window is closed once navigated
  fakeStaysOpen = 5,         // everything works; the window stays until closed otherwise
};

struct FakeRecord {
  int environmentsRequested;
  int controllersRequested;
  void* parentWindow;  // the HWND given to CreateCoreWebView2Controller
  int devToolsEnabled;       // -1 until set
  int contextMenusEnabled;   // -1 until set
  int visible;               // -1 until set
  long boundsLeft, boundsTop, boundsRight, boundsBottom;
  wchar_t navigatedTo[256];
  wchar_t windowTitle[64];   // the parent's title when the page was navigated
  long clientWidth, clientHeight;  // the parent's client area then
  long windowLeft, windowTop, windowRight, windowBottom;  // and its outer rectangle
  int controllerClosed;
  int liveObjects;       // fake COM objects not yet released
  int unexpectedCalls;   // calls through slots the window has no business calling
};

// Exported by the fake DLL.
using FakeSetModeFn = void (*)(int mode);
using FakeRecordFn = const FakeRecord* (*)();
// A manual-reset event (a HANDLE) set once the page was navigated; cleared by fakeSetMode.
using FakeNavigatedFn = void* (*)();

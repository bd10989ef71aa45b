/*
 * Plays the browser runtime's side of the COM conversation with hand-built vtables, so that window
 * code can be driven through success and failure. An environment request leads to a controller
 * request, and the controller hands out a web view, which hands out its settings. Both completions
 * wait in one shared slot until a thread timer fires, so the caller has to pump messages to get
 * them. The mode decides where this chain breaks, and what the caller did collects in one shared
 * record. Setting the mode clears that record, so it comes before each run, once the last run's
 * objects are gone.
 */
#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <cwchar>

#include "webview2_fake_loader.h"

namespace {

int mode = fakeShows;
FakeRecord record;

// Manual reset keeps the event set for a waiter that arrives after the navigation; resetRecord
// clears it for the next run.
HANDLE navigated() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// The -1 tells a property that was never put from one put to FALSE, which is recorded as 0.
void resetRecord() {
  ResetEvent(navigated());
  record = FakeRecord{};
  record.devToolsEnabled = record.contextMenusEnabled = record.visible = -1;
}

// Every fake object: a vtable pointer and a reference count. Slots 0-2 are IUnknown.
struct Object {
  // Stays the first member: a COM caller reads the vtable pointer from the start of the object.
  void** vtbl;
  LONG refs;
  Object* child;  // the object this one hands out (controller -> web view -> settings)
};

// Any interface id is answered with the object itself. The count is a plain increment, so the
// objects belong on one thread.
HRESULT STDMETHODCALLTYPE queryInterface(Object* self, REFIID, void** out) {
  *out = self;
  ++self->refs;
  return S_OK;
}
ULONG STDMETHODCALLTYPE addRef(Object* self) { return static_cast<ULONG>(++self->refs); }
// The last release also drops the reference held on the child, so freeing a controller can free
// its web view and then the settings. A child the caller still holds outlives its parent.
ULONG STDMETHODCALLTYPE release(Object* self) {
  LONG left = --self->refs;
  if (left == 0) {
    if (self->child) release(self->child);
    --record.liveObjects;
    delete self;
  }
  return static_cast<ULONG>(left);
}
HRESULT STDMETHODCALLTYPE unexpected(Object*) {
  ++record.unexpectedCalls;
  return E_NOTIMPL;
}

// A vtable of `size` slots: IUnknown first, every other slot `unexpected` until set.
struct Vtable {
  void* slots[40];
  explicit Vtable(int size) {
    // Slots from `size` on are null: in the controller's table of 26, slots 26 to 39 hold nothing,
    // while an unset slot below 26 counts as an unexpected call.
    for (int i = 0; i < 40; ++i) slots[i] = i < size ? reinterpret_cast<void*>(&unexpected) : nullptr;
    slots[0] = reinterpret_cast<void*>(&queryInterface);
    slots[1] = reinterpret_cast<void*>(&addRef);
    slots[2] = reinterpret_cast<void*>(&release);
  }
};

// The new object starts with one reference, owned by whoever called make. A child's reference
// passes to its parent and is not counted again.
Object* make(Vtable& table, Object* child = nullptr) {
  ++record.liveObjects;
  return new Object{table.slots, 1, child};
}

// --- ICoreWebView2Settings: 3 + 18 slots ---------------------------------------------
HRESULT STDMETHODCALLTYPE putDevTools(Object*, BOOL v) { record.devToolsEnabled = v ? 1 : 0; return S_OK; }
HRESULT STDMETHODCALLTYPE putContextMenus(Object*, BOOL v) { record.contextMenusEnabled = v ? 1 : 0; return S_OK; }
// Slots are counted from QueryInterface as 0, so slot 12 is the interface's own tenth method. The
// table is static because objects point into it.
Vtable& settingsTable() {
  static Vtable t = [] {
    Vtable v(21);
    v.slots[12] = reinterpret_cast<void*>(&putDevTools);      // put_AreDevToolsEnabled
    v.slots[14] = reinterpret_cast<void*>(&putContextMenus);  // put_AreDefaultContextMenusEnabled
    return v;
  }();
  return t;
}

// --- ICoreWebView2: the first slots of 58 -------------------------------------------------
HRESULT STDMETHODCALLTYPE getSettings(Object* self, Object** out) {
  ++self->child->refs;
  *out = self->child;
  return S_OK;
}
// The window is measured here because it is gone by the time the test reads the record. WM_CLOSE
// is posted, not sent, so Navigate returns before the window handles it.
HRESULT STDMETHODCALLTYPE navigate(Object*, LPCWSTR uri) {
  // At most 255 characters are copied, and the 256th stays zero from the reset, which ends a
  // longer address.
  wcsncpy(record.navigatedTo, uri, 255);
  HWND parent = static_cast<HWND>(record.parentWindow);
  GetWindowTextW(parent, record.windowTitle, 63);
  RECT c{}, w{};
  GetClientRect(parent, &c);
  GetWindowRect(parent, &w);
  record.clientWidth = c.right - c.left;
  record.clientHeight = c.bottom - c.top;
  record.windowLeft = w.left;
  record.windowTop = w.top;
  record.windowRight = w.right;
  record.windowBottom = w.bottom;
  // The user closes the window.
  if (mode != fakeStaysOpen) PostMessageW(parent, WM_CLOSE, 0, 0);
  SetEvent(navigated());
  return S_OK;
}
Vtable& webviewTable() {
  static Vtable t = [] {
    Vtable v(40);
    v.slots[3] = reinterpret_cast<void*>(&getSettings);  // get_Settings
    v.slots[5] = reinterpret_cast<void*>(&navigate);     // Navigate
    return v;
  }();
  return t;
}

// --- ICoreWebView2Controller: 3 + 23 slots -------------------------------------------------
HRESULT STDMETHODCALLTYPE putVisible(Object*, BOOL v) { record.visible = v ? 1 : 0; return S_OK; }
HRESULT STDMETHODCALLTYPE putBounds(Object*, RECT r) {
  record.boundsLeft = r.left;
  record.boundsTop = r.top;
  record.boundsRight = r.right;
  record.boundsBottom = r.bottom;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE notifyMoved(Object*) { return S_OK; }
// A count rather than a flag, so a second Close shows; releasing the controller does not count as
// closing it.
HRESULT STDMETHODCALLTYPE closeController(Object*) { ++record.controllerClosed; return S_OK; }
HRESULT STDMETHODCALLTYPE getWebView(Object* self, Object** out) {
  ++self->child->refs;
  *out = self->child;
  return S_OK;
}
Vtable& controllerTable() {
  static Vtable t = [] {
    Vtable v(26);
    v.slots[4] = reinterpret_cast<void*>(&putVisible);    // put_IsVisible
    v.slots[6] = reinterpret_cast<void*>(&putBounds);     // put_Bounds
    v.slots[23] = reinterpret_cast<void*>(&notifyMoved);  // NotifyParentWindowPositionChanged
    v.slots[24] = reinterpret_cast<void*>(&closeController);  // Close
    v.slots[25] = reinterpret_cast<void*>(&getWebView);   // get_CoreWebView2
    return v;
  }();
  return t;
}

// --- completions, delivered later through the caller's message queue --------------------
using InvokeFn = HRESULT(STDMETHODCALLTYPE*)(void* handler, HRESULT result, void* created);
// Room for one completion only: a second call of later before deliver has run would overwrite the
// first.
struct Pending {
  void* handler;  // an ICoreWebView2Create...CompletedHandler, referenced
  HRESULT result;
  Object* created;
} pending;

void STDMETHODCALLTYPE handlerRelease(void* handler) {
  auto vtbl = *static_cast<void***>(handler);
  reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>(vtbl[2])(handler);
}

void CALLBACK deliver(HWND, UINT, UINT_PTR id, DWORD) {
  // A timer repeats until killed, and the next tick would find an empty slot and call through a
  // null handler.
  KillTimer(nullptr, id);
  // Taken out and cleared before the call, because the handler may ask for a controller from
  // inside it, and that fills the slot again.
  Pending p = pending;
  pending = Pending{};
  auto vtbl = *static_cast<void***>(p.handler);
  reinterpret_cast<InvokeFn>(vtbl[3])(p.handler, p.result, p.created);
  // Drops the fake's own reference, so a handler that wants to keep the object must have added one
  // during the call.
  if (p.created) release(p.created);
  handlerRelease(p.handler);
}

void later(void* handler, HRESULT result, Object* created) {
  auto vtbl = *static_cast<void***>(handler);
  reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>(vtbl[1])(handler);  // AddRef
  pending = Pending{handler, result, created};
  // With no window given, the timer belongs to the calling thread, and deliver runs when that
  // thread dispatches its messages.
  SetTimer(nullptr, 0, 10, deliver);
}

// --- ICoreWebView2Environment: 3 + 5 slots ---------------------------------------------------
HRESULT STDMETHODCALLTYPE createController(Object*, HWND parent, void* handler) {
  ++record.controllersRequested;
  // Recorded before the mode is looked at, so the test can check that the window is destroyed
  // after a failed controller too.
  record.parentWindow = parent;
  if (mode == fakeControllerFails) {
    later(handler, E_ACCESSDENIED, nullptr);
  } else {
    Object* settings = make(settingsTable());
    Object* webview = make(webviewTable(), settings);
    later(handler, S_OK, make(controllerTable(), webview));
  }
  return S_OK;
}
Vtable& environmentTable() {
  static Vtable t = [] {
    Vtable v(8);
    v.slots[3] = reinterpret_cast<void*>(&createController);  // CreateCoreWebView2Controller
    return v;
  }();
  return t;
}

}  // namespace

extern "C" {

__declspec(dllexport) void fakeSetMode(int m) {
  mode = m;
  resetRecord();
}

// The record is reset in place, so this pointer stays valid from one mode to the next.
__declspec(dllexport) const FakeRecord* fakeRecord() { return &record; }

__declspec(dllexport) void* fakeNavigated() { return navigated(); }

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(
    PCWSTR, LPWSTR* version) {
  *version = nullptr;
  if (mode == fakeNoRuntime) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  static const wchar_t text[] = L"120.0.2210.91";
  *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof text));
  // The size is in bytes and includes the closing zero: 14 wide characters, 28 bytes.
  memcpy(*version, text, sizeof text);
  return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR, void*, void* handler) {
  // Counted before the mode is checked, so a caller that goes on after finding no runtime is
  // noticed.
  ++record.environmentsRequested;
  if (mode == fakeNoRuntime) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (mode == fakeEnvironmentFails) {
    later(handler, E_FAIL, nullptr);
  } else {
    later(handler, S_OK, make(environmentTable()));
  }
  return S_OK;
}

}  // extern "C"

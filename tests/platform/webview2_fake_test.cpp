// The WebView2 window against a stand-in WebView2Loader.dll beside the program: each
// way the runtime can fail leaves no window and no COM object behind, and a working
// runtime gets the window, settings and address the configuration page needs.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "webview2_fake_loader.h"
#include "platform/webview2.h"

namespace {

using quelta::platform::errWebView2Unavailable;
using quelta::platform::closeWebView2Window;
using quelta::platform::showWebView2Window;

struct Fake {
  FakeSetModeFn setMode = nullptr;
  FakeRecordFn record = nullptr;
  FakeNavigatedFn navigated = nullptr;
};

const Fake& fake() {
  static Fake f = [] {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    auto path = std::filesystem::path(exe).parent_path() / L"WebView2Loader.dll";
    HMODULE m = LoadLibraryW(path.c_str());
    Fake r;
    if (m) {
      r.setMode = reinterpret_cast<FakeSetModeFn>(reinterpret_cast<void*>(GetProcAddress(m, "fakeSetMode")));
      r.record = reinterpret_cast<FakeRecordFn>(reinterpret_cast<void*>(GetProcAddress(m, "fakeRecord")));
      r.navigated =
          reinterpret_cast<FakeNavigatedFn>(reinterpret_cast<void*>(GetProcAddress(m, "fakeNavigated")));
    }
    return r;
  }();
  return f;
}

// Wine creates windows only when its desktop has a display driver (an X server when the
// wine session started, e.g. under xvfb-run); elsewhere creating the window itself fails.
bool windowsPossible() {
  static bool possible = [] {
    HWND probe = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    if (probe) DestroyWindow(probe);
    return probe != nullptr;
  }();
  return possible;
}

class WebView2Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fake().setMode, nullptr) << "the stand-in WebView2Loader.dll is not beside the test";
    ASSERT_NE(fake().record, nullptr);
    ASSERT_NE(fake().navigated, nullptr);
  }
  const FakeRecord& rec() { return *fake().record(); }
  quelta::Result<bool> show(int mode) {
    fake().setMode(mode);
    return showWebView2Window("Quelta Printer", "http://localhost:9020/", 960, 720);
  }
  void expectNothingLeft() {
    EXPECT_EQ(rec().liveObjects, 0) << "COM objects not released";
    EXPECT_EQ(rec().unexpectedCalls, 0) << "a call went through the wrong vtable slot";
    if (rec().parentWindow) {
      EXPECT_FALSE(IsWindow(static_cast<HWND>(rec().parentWindow)));
    }
    EXPECT_EQ(FindWindowW(L"QueltaPrinterWebView2", nullptr), nullptr);
  }
};

TEST_F(WebView2Fake, EachFailureAnswersUnavailableAndLeavesNoWindow) {
  struct Case {
    int mode;
    const char* text;
    bool windowCreated;
  };
  const Case cases[] = {
      {fakeNoRuntime, "WebView2 unavailable: no WebView2 runtime is installed: 0x80070002", false},
      {fakeEnvironmentFails, "WebView2 unavailable: create environment: 0x80004005", false},
      {fakeControllerFails, "WebView2 unavailable: create controller: 0x80070005", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto shown = show(c.mode);
    ASSERT_FALSE(shown.has_value());
    EXPECT_TRUE(shown.error().is(errWebView2Unavailable));
    // Without a display the window itself cannot be made: that failure must be as clean.
    const char* expected = c.windowCreated && !windowsPossible()
                               ? "WebView2 unavailable: create window: "
                               : c.text;
    EXPECT_EQ(shown.error().text().rfind(expected, 0), 0u) << shown.error().text();
    EXPECT_EQ(rec().parentWindow != nullptr, c.windowCreated && windowsPossible());
    EXPECT_EQ(rec().environmentsRequested, c.mode == fakeNoRuntime ? 0 : 1);
    expectNothingLeft();
  }
}

TEST_F(WebView2Fake, ShowsThePageUntilTheUserClosesTheWindow) {
  if (!windowsPossible()) GTEST_SKIP() << "wine has no display here (start the wine session under xvfb-run)";
  auto shown = show(fakeShows);
  ASSERT_TRUE(shown.has_value()) << shown.error().text();
  EXPECT_TRUE(*shown);
  const FakeRecord& r = rec();
  EXPECT_EQ(std::wstring(r.navigatedTo), L"http://localhost:9020/");
  EXPECT_EQ(std::wstring(r.windowTitle), L"Quelta Printer");
  EXPECT_EQ(r.devToolsEnabled, 0);
  EXPECT_EQ(r.contextMenusEnabled, 0);
  EXPECT_EQ(r.visible, 1);
  EXPECT_EQ(r.clientWidth, 960);
  EXPECT_EQ(r.clientHeight, 720);
  EXPECT_EQ(r.boundsRight - r.boundsLeft, 960);
  EXPECT_EQ(r.boundsBottom - r.boundsTop, 720);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  long w = r.windowRight - r.windowLeft, h = r.windowBottom - r.windowTop;
  if (w <= work.right - work.left && h <= work.bottom - work.top) {
    EXPECT_LE(std::abs((r.windowLeft - work.left) - (work.right - r.windowRight)), 1);
    EXPECT_LE(std::abs((r.windowTop - work.top) - (work.bottom - r.windowBottom)), 1);
  }
  EXPECT_EQ(r.controllerClosed, 1);
  expectNothingLeft();
}

// A shutdown signal's watcher closes the window from its own thread.
TEST_F(WebView2Fake, ACloseFromAnotherThreadEndsTheShownWindow) {
  if (!windowsPossible()) GTEST_SKIP() << "wine has no display here (start the wine session under xvfb-run)";
  fake().setMode(fakeStaysOpen);
  std::jthread closer([] {
    // Bounded, so a window that never navigates still ends the test.
    WaitForSingleObject(static_cast<HANDLE>(fake().navigated()), 60000);
    closeWebView2Window();
  });
  auto shown = showWebView2Window("Quelta Printer", "http://localhost:9020/", 960, 720);
  closer.join();
  ASSERT_TRUE(shown.has_value()) << shown.error().text();
  EXPECT_TRUE(*shown);
  EXPECT_EQ(std::wstring(rec().navigatedTo), L"http://localhost:9020/");
  EXPECT_EQ(rec().controllerClosed, 1);
  expectNothingLeft();
}

// Asked before any window is up: the next window closes as soon as it exists, without
// the page, and the request is spent.
TEST_F(WebView2Fake, ACloseAskedBeforeTheWindowClosesTheNextOneAtOnce) {
  if (!windowsPossible()) GTEST_SKIP() << "wine has no display here (start the wine session under xvfb-run)";
  closeWebView2Window();
  auto shown = show(fakeStaysOpen);
  ASSERT_TRUE(shown.has_value()) << shown.error().text();
  EXPECT_TRUE(*shown);
  EXPECT_EQ(std::wstring(rec().navigatedTo), L"");
  expectNothingLeft();
  // Spent: the next window shows its page and stays until it is closed.
  shown = show(fakeShows);
  ASSERT_TRUE(shown.has_value()) << shown.error().text();
  EXPECT_EQ(std::wstring(rec().navigatedTo), L"http://localhost:9020/");
  expectNothingLeft();
}

}  // namespace

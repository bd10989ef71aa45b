// The WebView2 window where no WebView2Loader.dll can be found.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/webview2.h"

namespace {

using quelta::platform::errWebView2Unavailable;
using quelta::platform::showWebView2Window;

// The path is fixed at build time by a macro: "/out/a.dll" becomes "Z:/out/a.dll", and a path with
// a drive letter is left alone.
std::filesystem::path fakeLoader() {
  std::string p = QUELTA_FAKE_LOADER;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;  // a Unix path as wine's drive Z: sees it
  return std::filesystem::path(p);
}

// Searched by class and by title separately, so a window of another class with this title is found
// too.
void expectNoWindow() {
  EXPECT_EQ(FindWindowW(L"QueltaPrinterWebView2", nullptr), nullptr);
  EXPECT_EQ(FindWindowW(nullptr, L"Quelta Printer"), nullptr);
}

TEST(WebView2Window, WithoutTheLoaderAnswersUnavailableAndShowsNoWindow) {
  // A loader already in the process would make the expected load failure prove nothing.
  ASSERT_EQ(GetModuleHandleW(L"WebView2Loader.dll"), nullptr);
  // The second attempt shows that the first failure leaves nothing behind that changes the answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto shown = showWebView2Window("Quelta Printer", "http://localhost:9020/", 960, 720);
    ASSERT_FALSE(shown.has_value());
    EXPECT_TRUE(shown.error().is(errWebView2Unavailable));
    EXPECT_EQ(shown.error().text().rfind("WebView2 unavailable: load WebView2Loader.dll: ", 0), 0u)
        << shown.error().text();
    expectNoWindow();
  }
}

// A WebView2Loader.dll in the working directory is not the program's: it is never loaded.
TEST(WebView2Window, IgnoresALoaderInTheWorkingDirectory) {
  wchar_t temp[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
  auto dir = std::filesystem::path(temp) / L"quelta-webview2-cwd";
  std::filesystem::create_directories(dir);
  auto planted = dir / L"WebView2Loader.dll";
  // FALSE lets the copy replace one left by an earlier run.
  ASSERT_TRUE(CopyFileW(fakeLoader().c_str(), planted.c_str(), FALSE)) << fakeLoader().string();
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.c_str()));

  auto shown = showWebView2Window("Quelta Printer", "http://localhost:9020/", 960, 720);

  // Restored before the assertions, since a failed ASSERT returns at once and would leave later
  // tests in this folder.
  SetCurrentDirectoryW(before);
  ASSERT_FALSE(shown.has_value());
  EXPECT_TRUE(shown.error().is(errWebView2Unavailable));
  EXPECT_EQ(GetModuleHandleW(L"WebView2Loader.dll"), nullptr);
  expectNoWindow();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

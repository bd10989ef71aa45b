// COM for the Windows adapters: an owning interface pointer, the apartment of the calling
// thread for as long as a call needs it, and an HRESULT as text.
#pragma once

#include <windows.h>

#include <string>

namespace quelta::platform::win {

template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() { return &p_; }

 private:
  T* p_ = nullptr;
};

class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // A thread already in another apartment can still use free-threaded objects (WIC's).
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// "0x8007000E".
inline std::string hresultText(HRESULT hr) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s = "0x";
  auto v = static_cast<unsigned long>(hr);
  for (int shift = 28; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
  return s;
}

}  // namespace quelta::platform::win

#pragma once
// A COM interface pointer released when it goes.
namespace vorrel::platform::win32 {

template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  void** out() { return reinterpret_cast<void**>(&p); }
};

}  // namespace vorrel::platform::win32

// Owners for COM references, COM strings, variants and a thread's COM
// initialisation: each releases what it holds.
#pragma once

#include <utility>

#include "platform/com_runtime.h"
#include "platform/com_string.h"
#include "platform/com_types.h"

// One reference to an interface.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Takes over a reference the caller already holds.
  static ComPtr Attach(T* p) {
    ComPtr owner;
    owner.p_ = p;
    return owner;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases what is held and gives the slot for an out-parameter.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  void Reset(T* p = nullptr) {
    if (p_ != nullptr) p_->Release();
    p_ = p;
  }
  // Another interface of the same object.
  template <typename U>
  HRESULT As(ComPtr<U>* pOther) const {
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(U::iid, pOther->PutVoid());
  }
  // Hands the reference to an out-parameter.
  T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// One COM string.
class ComString {
 public:
  ComString() = default;
  explicit ComString(const char* text) : s_(SysAllocString(text)) {}
  ComString(const ComString&) = delete;
  ComString& operator=(const ComString&) = delete;
  ~ComString() { SysFreeString(s_); }

  BSTR Get() const { return s_; }
  BSTR* Put() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  BSTR Detach() { return std::exchange(s_, nullptr); }

 private:
  BSTR s_ = nullptr;
};

// A variant that clears itself.
class ComVariant {
 public:
  ComVariant() { VariantInit(&v_); }
  ComVariant(const ComVariant&) = delete;
  ComVariant& operator=(const ComVariant&) = delete;
  ~ComVariant() { VariantClear(&v_); }
  VARIANT& Get() { return v_; }

 private:
  VARIANT v_;
};

// Ends a successful CoInitialize when it goes out of scope. Declared before the
// references it protects, so that they are released first.
class ComInitScope {
 public:
  explicit ComInitScope(HRESULT hrInit) : hrInit_(hrInit) {}
  ComInitScope(const ComInitScope&) = delete;
  ComInitScope& operator=(const ComInitScope&) = delete;
  ~ComInitScope() {
    if (SUCCEEDED(hrInit_)) CoUninitialize();
  }

 private:
  HRESULT hrInit_;
};

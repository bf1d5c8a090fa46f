// Reference counting and QueryInterface for the administration objects.
#pragma once

#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "platform/com_string.h"
#include "platform/com_types.h"

namespace admin {

// Implements IUnknown for an object that offers Interfaces. Created with one
// reference; deleted when the last is released.
template <typename Derived, typename First, typename... More>
class ComObject : public First, public More... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    if (riid == IUnknown::iid || riid == First::iid) {
      *ppvObject = static_cast<First*>(this);
    } else {
      [[maybe_unused]] const bool bFound =
          ((riid == More::iid && (*ppvObject = static_cast<More*>(this), true)) || ... || false);
    }
    if (*ppvObject == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++dwRefs_; }
  ULONG Release() override {
    const ULONG dwLeft = --dwRefs_;
    if (dwLeft == 0) delete static_cast<Derived*>(this);
    return dwLeft;
  }

 protected:
  ComObject() = default;
  ~ComObject() = default;

 private:
  std::atomic<ULONG> dwRefs_{1};
};

// A new object handed out as its interface Interface (one reference), or E_OUTOFMEMORY.
template <typename Object, typename Interface, typename... Args>
HRESULT NewObject(Interface** ppObject, Args&&... args) {
  if (ppObject == nullptr) return E_POINTER;
  *ppObject = nullptr;
  Object* object = new (std::nothrow) Object(std::forward<Args>(args)...);
  if (object == nullptr) return E_OUTOFMEMORY;
  *ppObject = object;
  return S_OK;
}

// A new object asked for riid.
template <typename Object>
HRESULT NewObjectFor(REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  Object* object = new (std::nothrow) Object();
  if (object == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = object->QueryInterface(riid, ppvObject);
  object->Release();
  return hr;
}

// Runs the body of a COM method: no exception leaves it.
template <typename Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// Hands a text out as a new COM string.
inline HRESULT HandOutText(const std::string& text, BSTR* pbstr) {
  if (pbstr == nullptr) return E_POINTER;
  *pbstr = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
  return *pbstr != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The text of a COM string argument (null reads as empty).
inline std::string TextOf(BSTR bstr) {
  return bstr != nullptr ? std::string(bstr, SysStringLen(bstr)) : std::string();
}

}  // namespace admin

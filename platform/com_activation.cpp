/*
 * Turns a ProgID into a CLSID and a CLSID into a live object, both through default values of keys
 * under SOFTWARE\Classes. CLSIDFromProgID only looks up and parses, so it needs no apartment.
 * CoCreateInstance finds the module path, loads the module, gets its class factory and lets the
 * factory create the object, stopping at the first step that fails.
 */
#include <dlfcn.h>

#include <string>

#include "platform/com_guid.h"
#include "platform/com_runtime.h"
#include "platform/last_error.h"
#include "platform/registry_store.h"

namespace {

constexpr const char kClassesKey[] = "SOFTWARE\\Classes\\";

// The default value of a key as text, empty when missing.
std::string DefaultText(const std::string& key) {
  const auto value = platform::registry::QueryValue(key, "");
  return value ? value->AsText() : std::string();
}

}  // namespace

HRESULT CLSIDFromProgID(const char* szProgID, CLSID* pclsid) {
  if (szProgID == nullptr || pclsid == nullptr) return E_INVALIDARG;
  const std::string progId = szProgID;
  // A ProgID is one key name; a backslash would reach other keys.
  if (progId.empty() || progId.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  const std::string text = DefaultText(kClassesKey + progId + "\\CLSID");
  // A missing key gives an empty text, which does not parse, so an unregistered ProgID needs no
  // check of its own.
  return GuidFromString(text, pclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, uint32_t dwClsContext, REFIID riid,
                         void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!CoIsInitialized()) return CO_E_NOTINITIALIZED;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  // CLSCTX_ALL (0x17) contains the 0x1 bit and passes; CLSCTX_LOCAL_SERVER (0x4) alone does not.
  if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;

  const std::string modulePath =
      DefaultText(kClassesKey + std::string("CLSID\\") + GuidToString(rclsid) + "\\InprocServer32");
  if (modulePath.empty()) return REGDB_E_CLASSNOTREG;
  // Never closed: objects of the module may be alive anywhere in the process.
  void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(module, "DllGetClassObject"));
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;

  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(rclsid, IClassFactory::iid, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (factory == nullptr) return E_POINTER;
  hr = factory->CreateInstance(nullptr, riid, ppv);
  // Dropped whether or not CreateInstance succeeded; hr keeps its result.
  factory->Release();
  return hr;
}

// The administration server module's entry point: a class factory for the root of
// each generation.
#include "host/admin/admin_install.h"
#include "host/admin/server/com_object.h"
#include "host/admin/server/roots.h"
#include "platform/admin_object_model.h"

namespace admin {

namespace {

using CreateRootFunction = HRESULT (*)(REFIID riid, void** ppvObject);

// Serves both generations: the creation function passed in decides which root CreateInstance
// makes, so one factory class is enough.
class ClassFactory final : public ComObject<ClassFactory, IClassFactory> {
 public:
  explicit ClassFactory(CreateRootFunction create) : create_(create) {}
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    // The roots do not support being part of an outer object, so a non-null outer unknown is
    // refused before anything is created.
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    return create_(riid, ppvObject);
  }
  HRESULT LockServer(int) override { return S_OK; }  // the module is never unloaded

 private:
  CreateRootFunction create_;
};

}  // namespace

}  // namespace admin

COM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  admin::CreateRootFunction create = nullptr;
  if (rclsid == admin2000::CLSID_Root) create = admin::CreateRoot2000;
  if (rclsid == admin::CLSID_Root2004) create = admin::CreateRoot2004;
  if (create == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* factory = nullptr;
  HRESULT hr = admin::NewObject<admin::ClassFactory>(&factory, create);
  if (FAILED(hr)) return hr;
  // The new factory starts with one reference, and a successful QueryInterface adds the caller's.
  // Releasing the first leaves the caller as owner, or deletes the factory when riid is not
  // offered.
  hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

/*
 * Adds or removes a web filter through the generation 2004 administration objects, or reads the
 * product texts from them. Both public registration calls end in Register, which goes from the
 * root to the containing array, its extensions and the web filters, makes the change and saves the
 * collection. Detection takes the same walk but changes only the adapter's own fields, which
 * registration neither reads nor writes. Each call initialises COM for itself and lets go of its
 * objects before it returns.
 */
#include "adapters/vanthigh/vanthigh.h"

#include "adapters/common/adapter_steps.h"
#include "platform/admin_object_model.h"
#include "platform/com_runtime.h"

using namespace admin2004;

namespace {

constexpr AdapterTrace Trace{"Vanthigh", "CVanthigh::"};
constexpr int32_t kGeneration = 2004;

// The root object: class from the ProgID, created for IUnknown, run, then asked
// for the root interface.
HRESULT CreateRoot(ComPtr<IRoot>* pRoot) {
  // The class is looked up at run time, so a machine where the ProgID is not registered fails
  // here, before anything is created.
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(kRootProgID, &clsid);
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> unknown;
  hr = Obtained(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IUnknown::iid, unknown.PutVoid()),
                unknown);
  if (FAILED(hr)) return hr;
  hr = OleRun(unknown.Get());
  if (FAILED(hr)) return hr;
  return Obtained(unknown.As(pRoot), *pRoot);
}

HRESULT WalkToWebFilters(IRoot* root, ComPtr<IWebFilters>* pFilters) {
  ComPtr<IArray> array;
  HRESULT hr = Obtained(root->GetContainingArray(array.Put()), array);
  if (FAILED(hr)) return hr;
  // The explicit template argument selects the shared walk that starts at an array, not this
  // function, which starts at the root.
  return WalkToWebFilters<IExtensions>(array.Get(), pFilters);
}

// Save (false, true) of an object's persistence interface.
HRESULT SaveObject(IUnknown* object) {
  ComPtr<IPersist> persist;
  const HRESULT hr = Obtained(object->QueryInterface(IPersist::iid, persist.PutVoid()), persist);
  if (FAILED(hr)) return hr;
  return persist->Save(VARIANT_FALSE, VARIANT_TRUE);
}

// The collection's two persistence calls: save, then refresh.
HRESULT SaveCollection(IWebFilters* filters) {
  // Saving goes through a separate interface of the same object; a collection that does not offer
  // it fails here with nothing saved.
  ComPtr<IPersist> persist;
  HRESULT hr = Obtained(filters->QueryInterface(IPersist::iid, persist.PutVoid()), persist);
  if (FAILED(hr)) return hr;
  hr = persist->Save(VARIANT_FALSE, VARIANT_TRUE);
  if (FAILED(hr)) return hr;
  return persist->Refresh();
}

// Remove by a VT_BSTR variant, then the collection's two persistence calls.
HRESULT RemoveFilter(IWebFilters* filters, const char* szGuid) {
  ComVariant guid;
  HRESULT hr = MakeComVariant(szGuid, &guid);
  if (FAILED(hr)) return hr;
  hr = filters->Remove(guid.Get());
  if (FAILED(hr)) return hr;
  return SaveCollection(filters);
}

// Two results run side by side: hr holds the latest step, result what the caller gets. A failure
// up to the walk returns at once; after that, failures are noted in result and the work goes on to
// the final save.
HRESULT Register(const char* szHead, int32_t lDirection, bool bInstall, const char* szGuid,
                 const char* szName, const char* szFilterRelativePath, const char* szDescription,
                 const char* szVendor, const char* szVersion) {
  TraceRegistrationArguments(Trace, szHead, bInstall, szGuid, szName, szFilterRelativePath,
                             szDescription, szVendor, szVersion);
  const HRESULT hrInit = CoInitialize(nullptr);
  // A failed CoInitialize must not be balanced by CoUninitialize, so this return comes before the
  // scope object exists. S_FALSE, given when the thread was already initialised, counts as success
  // and goes on.
  if (FAILED(hrInit)) {
    Trace("CoInitialize( NULL ) failed");
    return hrInit;
  }
  // Declared ahead of every interface pointer, so it is destroyed after them: COM objects have to
  // be released while COM is still initialised on the thread.
  ComInitScope com(hrInit);

  ComPtr<IRoot> root;
  HRESULT result = CreateRoot(&root);
  if (FAILED(result)) {
    Trace("CreateInstance(\"FPC.Root\") failed");
    return result;
  }
  ComPtr<IWebFilters> filters;
  HRESULT hr = WalkToWebFilters(root.Get(), &filters);
  if (FAILED(hr)) {
    Trace("GetContainingArray com error detected");
    return hr;
  }

  ComPtr<IWebFilter> newFilter;
  if (bInstall) {
    hr = AddWebFilter(filters.Get(), lDirection, szGuid, szName, szFilterRelativePath,
                      szDescription, szVendor, szVersion, &newFilter);
    if (FAILED(hr)) {
      Trace("WebFilter->Add com error detected");
      // A filter that is already there leaves result at the success code from CreateRoot. Other
      // failures become E_FAIL, so the exact code from AddWebFilter does not reach the caller.
      if (hr != HRESULT_ALREADY_EXISTS) result = E_FAIL;
    }
    // The pointer, not hr, decides here: when Add worked but a later step such as put_Vendor
    // failed, the new filter exists and is still saved, while result stays E_FAIL.
    if (newFilter) {
      hr = SaveObject(newFilter.Get());
      ReportSave(Trace, hr, "WebFilter->Add & Save was successful", "WebFilter->Add & Save failed",
                 &result);
    }
  } else {
    hr = RemoveFilter(filters.Get(), szGuid);
    if (SUCCEEDED(hr)) {
      Trace("WebFilter->Remove & Save was successful");
    } else {
      Trace("WebFilter->Remove failed");
      // Unlike the install branch, this keeps the exact code, which may come from the variant,
      // from Remove or from the save inside RemoveFilter. A filter that was not found is traced as
      // failed but leaves result a success.
      if (hr != HRESULT_FILE_NOT_FOUND) result = hr;
    }
  }

  // Runs after both branches, even when they failed. If result is already E_FAIL and this save
  // gives E_ACCESSDENIED, the trace shows the second code and the caller gets E_FAIL.
  hr = SaveCollection(filters.Get());
  ReportSave(Trace, hr, "WebFilter->Save was successful", "WebFilter->Save failed", &result);
  return result;
}

}  // namespace

CVanthigh::CVanthigh() {
  Trace("CVanthigh()");
  ResetAdapterFields(this);
}

CVanthigh::~CVanthigh() = default;

CVanthigh& CVanthigh::operator=(const CVanthigh& other) {
  CopyAdapterFields(other, this);
  return *this;
}

bool CVanthigh::GetISAServerInformations() {
  Trace("GetISAServerInformations(void)");
  const HRESULT hrInit = CoInitialize(nullptr);
  if (FAILED(hrInit)) {
    Trace("CoInitialize( NULL ) failed");
    return false;
  }
  ComInitScope com(hrInit);

  ComPtr<IRoot> root;
  if (FAILED(CreateRoot(&root))) {
    Trace("CreateInstance(\"FPC.Root\") failed");
    return false;
  }
  ComPtr<IArray> array;
  ComPtr<IProductInformation> information;
  ComPtr<IWebFilters> filters;
  HRESULT hr = Obtained(root->GetContainingArray(array.Put()), array);
  if (SUCCEEDED(hr)) {
    hr = Obtained(root->GetProductInformation(information.Put()), information);
  }
  // The filters are not used afterwards; reaching them is part of the test, so detection succeeds
  // only where registration could make the same walk.
  if (SUCCEEDED(hr)) hr = WalkToWebFilters<IExtensions>(array.Get(), &filters);
  if (SUCCEEDED(hr)) {
    Trace("ISA 2004 detected");
    // Set before the texts are read, so a text that fails makes the call return false with the
    // version already 2004 and the later fields as they were.
    ISAVersion = kGeneration;
    hr = ReadProductText(information.Get(), &IProductInformation::get_ProductName, ISAProductName);
  }
  if (SUCCEEDED(hr)) {
    hr = ReadProductText(information.Get(), &IProductInformation::get_ProductDescription,
                         ISAProductDescription);
  }
  if (SUCCEEDED(hr)) {
    hr = ReadProductText(information.Get(), &IProductInformation::get_ProductVersion,
                         ISAProductVersion);
  }
  if (SUCCEEDED(hr)) {
    hr = ReadProductText(information.Get(), &IProductInformation::get_ProductID, ISAProductID);
  }
  if (FAILED(hr)) {
    Trace("com error detected");
    return false;
  }
  TraceProductTexts(Trace, *this);
  return true;
}

int32_t CVanthigh::RegisterWebFilter(bool bInstall, const char* szGuid, const char* szName,
                                     const char* szFilterRelativePath, const char* szDescription,
                                     const char* szVendor, const char* szVersion) {
  return Register("RegisterWebFilter(...)", kDirectionDefault, bInstall, szGuid, szName,
                  szFilterRelativePath, szDescription, szVendor, szVersion);
}

int32_t CVanthigh::RegisterWebFilterBothDirections(bool bInstall, const char* szGuid,
                                                   const char* szName,
                                                   const char* szFilterRelativePath,
                                                   const char* szDescription, const char* szVendor,
                                                   const char* szVersion) {
  return Register("RegisterWebFilterBothDirections(...)", kDirectionBoth, bInstall, szGuid, szName,
                  szFilterRelativePath, szDescription, szVendor, szVersion);
}

int fnVanthigh() { return 42; }

/*
 * Does for generation 2000 what a registration adapter needs: it adds or removes a web filter, or
 * reads the product texts. The root leads to an array parent, then to the containing array, its
 * extensions and the web filters, and Register ends by saving that collection. Objects here have
 * Save and Refresh of their own, so no separate persistence interface is asked for. Detection
 * fills the adapter's fields; registration leaves them alone.
 */
#include "adapters/vantlow/vantlow.h"

#include "adapters/common/adapter_steps.h"
#include "platform/admin_object_model.h"
#include "platform/com_runtime.h"

using namespace admin2000;

namespace {

constexpr AdapterTrace Trace{"Vantlow", "CVantlow::"};
constexpr int32_t kGeneration = 2000;

HRESULT CreateRoot(ComPtr<IRoot>* pRoot) {
  // The class id is fixed at build time and the root interface is asked for directly, so there is
  // no ProgID lookup. Only servers on this machine, in-process or local, are accepted.
  return Obtained(CoCreateInstance(CLSID_Root, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                   IRoot::iid, pRoot->PutVoid()),
                  *pRoot);
}

// The parent is needed only as a step and is released on return; the array reached through it is
// handed to the caller's pointer.
HRESULT WalkToArray(IRoot* root, ComPtr<IArray>* pArray) {
  ComPtr<IArrayParent> parent;
  HRESULT hr = Obtained(root->GetArrayParent(parent.Put()), parent);
  if (FAILED(hr)) return hr;
  return Obtained(parent->GetContainingArray(pArray->Put()), *pArray);
}

// The collection's two persistence calls.
HRESULT SaveCollection(IWebFilters* filters) {
  const HRESULT hr = filters->Save();
  if (FAILED(hr)) return hr;
  // Reached only when Save succeeded, so the caller sees the first failure of the two.
  return filters->Refresh();
}

HRESULT Register(const char* szHead, int32_t lDirection, bool bInstall, const char* szGuid,
                 const char* szName, const char* szFilterRelativePath, const char* szDescription,
                 const char* szVendor, const char* szVersion) {
  TraceRegistrationArguments(Trace, szHead, bInstall, szGuid, szName, szFilterRelativePath,
                             szDescription, szVendor, szVersion);
  const HRESULT hrInit = CoInitialize(nullptr);
  // Returns before the scope object is made, since only a successful CoInitialize, S_FALSE
  // included, has to be balanced.
  if (FAILED(hrInit)) {
    Trace("CoInitialize(NULL) failed");
    return hrInit;
  }
  // Must stay above the interface pointers: locals are destroyed in reverse order, so the pointers
  // let go of their objects before this scope ends.
  ComInitScope com(hrInit);

  ComPtr<IRoot> root;
  HRESULT result = CreateRoot(&root);
  if (FAILED(result)) {
    Trace("CoCreateInstance failed");
    return result;
  }
  ComPtr<IArray> array;
  ComPtr<IWebFilters> filters;
  // The array is kept in a local of its own because the shared walk to the filters starts from it.
  HRESULT hr = WalkToArray(root.Get(), &array);
  if (SUCCEEDED(hr)) hr = WalkToWebFilters<IExtensions>(array.Get(), &filters);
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
      // HRESULT_ALREADY_EXISTS leaves result at the success code from CreateRoot, so installing
      // the same filter twice is no error.
      if (hr != HRESULT_ALREADY_EXISTS) result = E_FAIL;
    }
    // Tests the pointer because AddWebFilter can fail after Add has made the filter, for example
    // in put_Description. The filter is then saved all the same, and ReportSave does not replace
    // the E_FAIL noted above.
    if (newFilter) {
      hr = newFilter->Save();
      ReportSave(Trace, hr, "WebFilter->Add was successful", "WebFilter->Add failed", &result);
    }
  } else {
    ComVariant guid;
    hr = MakeComVariant(szGuid, &guid);
    // Takes the filter out of the collection without saving; the SaveCollection call below both
    // branches makes the removal last.
    if (SUCCEEDED(hr)) hr = filters->Remove(guid.Get());
    if (SUCCEEDED(hr)) {
      Trace("WebFilter->Removewas successful");
    } else if (hr != HRESULT_FILE_NOT_FOUND) {
      // Any failure other than a missing filter becomes E_FAIL, a failed allocation of the variant
      // included.
      result = E_FAIL;
    }
  }

  hr = SaveCollection(filters.Get());
  ReportSave(Trace, hr, "WebFilter->Save was successful", "WebFilter->Save failed", &result);
  return result;
}

}  // namespace

CVantlow::CVantlow() {
  Trace("CVantlow()");
  ResetAdapterFields(this);
}

CVantlow::~CVantlow() = default;

CVantlow& CVantlow::operator=(const CVantlow& other) {
  CopyAdapterFields(other, this);
  return *this;
}

bool CVantlow::GetISAServerInformations() {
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
  ComPtr<IWebFilters> filters;
  HRESULT hr = WalkToArray(root.Get(), &array);
  if (SUCCEEDED(hr)) hr = WalkToWebFilters<IExtensions>(array.Get(), &filters);
  if (SUCCEEDED(hr)) {
    Trace("ISA 2000 detected");
    ISAVersion = kGeneration;
    // Name and description are read from the array itself. ISAVersion is already 2000 at this
    // point, so a false return from here on does not mean the field was left alone.
    hr = ReadProductText(array.Get(), &IArray::get_Name, ISAProductName);
  }
  if (SUCCEEDED(hr))
    hr = ReadProductText(array.Get(), &IArray::get_Description, ISAProductDescription);
  if (FAILED(hr)) {
    Trace("com error detected");
    return false;
  }
  // This generation's version and id are not read; fixed texts replace the "unknown" from
  // construction, and only once both reads have succeeded.
  SetProductText("not supported", ISAProductVersion);
  SetProductText("not supported", ISAProductID);
  TraceProductTexts(Trace, *this);
  return true;
}

int32_t CVantlow::RegisterWebFilter(bool bInstall, const char* szGuid, const char* szName,
                                    const char* szFilterRelativePath, const char* szDescription,
                                    const char* szVendor, const char* szVersion) {
  return Register("RegisterWebFilter(...)", kDirectionDefault, bInstall, szGuid, szName,
                  szFilterRelativePath, szDescription, szVendor, szVersion);
}

int32_t CVantlow::RegisterWebFilterBothDirections(bool bInstall, const char* szGuid,
                                                  const char* szName,
                                                  const char* szFilterRelativePath,
                                                  const char* szDescription, const char* szVendor,
                                                  const char* szVersion) {
  return Register("RegisterWebFilterBothDirections(...)", kDirectionBoth, bInstall, szGuid, szName,
                  szFilterRelativePath, szDescription, szVendor, szVersion);
}

int fnVantlow() { return 42; }

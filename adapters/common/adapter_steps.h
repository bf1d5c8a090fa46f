// The steps both adapters take in the same way, written once over the interfaces
// of either generation (their members have the same names and signatures).
#pragma once

#include <cstdint>

#include "adapters/common/adapter_com.h"
#include "adapters/common/adapter_trace.h"

// From the containing array through the intermediate object to the web filters.
template <typename Extensions, typename Array, typename Filters>
HRESULT WalkToWebFilters(Array* array, ComPtr<Filters>* pFilters) {
  ComPtr<Extensions> extensions;
  HRESULT hr = Obtained(array->GetExtensions(extensions.Put()), extensions);
  if (FAILED(hr)) return hr;
  return Obtained(extensions->GetWebFilters(pFilters->Put()), *pFilters);
}

// One product text read from an object into a field.
template <typename Object>
HRESULT ReadProductText(Object* object, HRESULT (Object::*getter)(BSTR*),
                        char (&dest)[kProductTextSize]) {
  ComString text;
  const HRESULT hr = (object->*getter)(text.Put());
  if (SUCCEEDED(hr)) CopyComText(text.Get(), dest);
  return hr;
}

// Add with GUID, name, relative path, 1 and the direction, then description,
// vendor and version on the new filter.
template <typename Filters, typename Filter>
HRESULT AddWebFilter(Filters* filters, int32_t lDirection, const char* szGuid, const char* szName,
                     const char* szFilterRelativePath, const char* szDescription,
                     const char* szVendor, const char* szVersion, ComPtr<Filter>* pFilter) {
  constexpr int32_t kPriority = 1;
  ComString guid, name, path, description, vendor, version;
  HRESULT hr = MakeComString(szGuid, &guid);
  if (SUCCEEDED(hr)) hr = MakeComString(szName, &name);
  if (SUCCEEDED(hr)) hr = MakeComString(szFilterRelativePath, &path);
  if (FAILED(hr)) return hr;
  hr = Obtained(
      filters->Add(guid.Get(), name.Get(), path.Get(), kPriority, lDirection, pFilter->Put()),
      *pFilter);
  if (FAILED(hr)) return hr;
  hr = MakeComString(szDescription, &description);
  if (SUCCEEDED(hr)) hr = (*pFilter)->put_Description(description.Get());
  if (SUCCEEDED(hr)) hr = MakeComString(szVendor, &vendor);
  if (SUCCEEDED(hr)) hr = (*pFilter)->put_Vendor(vendor.Get());
  if (SUCCEEDED(hr)) hr = MakeComString(szVersion, &version);
  if (SUCCEEDED(hr)) hr = (*pFilter)->put_Version(version.Get());
  return hr;
}

// A save or persistence call's outcome is traced; a failure is traced with its code
// and turns a successful result into that failure (an earlier failure stays).
inline void ReportSave(const AdapterTrace& trace, HRESULT hrSave, const char* szSucceeded,
                       const char* szFailed, HRESULT* pResult) {
  if (SUCCEEDED(hrSave)) {
    trace("%s", szSucceeded);
    return;
  }
  trace("%s (0x%08X)", szFailed, static_cast<unsigned>(hrSave));
  if (SUCCEEDED(*pResult)) *pResult = hrSave;
}

// The product texts an adapter holds, one trace line each.
template <typename Adapter>
void TraceProductTexts(const AdapterTrace& trace, const Adapter& adapter) {
  trace("ISAProductName: %s", adapter.ISAProductName);
  trace("ISAProductDescription: %s", adapter.ISAProductDescription);
  trace("ISAProductVersion: %s", adapter.ISAProductVersion);
  trace("ISAProductID: %s", adapter.ISAProductID);
}

// Direction codes of Add.
constexpr int32_t kDirectionDefault = 0;
constexpr int32_t kDirectionBoth = 2;

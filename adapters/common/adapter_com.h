// Helpers the adapters share for their walk through the administration objects.
#pragma once

#include <cstddef>

#include "platform/com_ptr.h"

// Size of each product text field, NUL included.
constexpr size_t kProductTextSize = 1024;

// A call's result, with a null object where one was expected counted as E_POINTER.
template <typename T>
HRESULT Obtained(HRESULT hr, const ComPtr<T>& object) {
  if (FAILED(hr)) return hr;
  return object ? hr : E_POINTER;
}

// Copies a COM string into a product text field, cut to 1023 characters.
void CopyComText(BSTR bstrText, char (&dest)[kProductTextSize]);
// Sets a product text field, cut to 1023 characters.
void SetProductText(const char* szText, char (&dest)[kProductTextSize]);

// A COM string of an argument text (null reads as empty); E_OUTOFMEMORY when it
// cannot be allocated.
HRESULT MakeComString(const char* szText, ComString* pString);
// A VT_BSTR variant holding the text.
HRESULT MakeComVariant(const char* szText, ComVariant* pVariant);

// The fields both adapter classes share, as construction sets them.
template <typename Adapter>
void ResetAdapterFields(Adapter* adapter) {
  adapter->ISAVersion = 0;
  SetProductText("unknown", adapter->ISAProductName);
  SetProductText("unknown", adapter->ISAProductDescription);
  SetProductText("unknown", adapter->ISAProductVersion);
  SetProductText("unknown", adapter->ISAProductID);
}

template <typename Adapter>
void CopyAdapterFields(const Adapter& from, Adapter* to) {
  if (&from == to) return;
  to->ISAVersion = from.ISAVersion;
  SetProductText(from.ISAProductName, to->ISAProductName);
  SetProductText(from.ISAProductDescription, to->ISAProductDescription);
  SetProductText(from.ISAProductVersion, to->ISAProductVersion);
  SetProductText(from.ISAProductID, to->ISAProductID);
}

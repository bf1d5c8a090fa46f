/*
 * Turns argument texts into COM strings and variants, and cuts texts to fit the fixed product
 * fields, where the last byte is kept for the NUL.
 */
#include "adapters/common/adapter_com.h"

#include <algorithm>
#include <cstring>

void CopyComText(BSTR bstrText, char (&dest)[kProductTextSize]) {
  const size_t length = std::min<size_t>(SysStringLen(bstrText), kProductTextSize - 1);
  // SysStringLen gives 0 for a null BSTR, so this guard keeps memcpy from a null source.
  if (length > 0) std::memcpy(dest, bstrText, length);
  dest[length] = '\0';
}

void SetProductText(const char* szText, char (&dest)[kProductTextSize]) {
  const size_t length = std::min(std::strlen(szText), kProductTextSize - 1);
  std::memcpy(dest, szText, length);
  dest[length] = '\0';
}

HRESULT MakeComString(const char* szText, ComString* pString) {
  *pString->Put() = SysAllocString(szText != nullptr ? szText : "");
  return pString->Get() != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT MakeComVariant(const char* szText, ComVariant* pVariant) {
  VARIANT& var = pVariant->Get();
  VariantClear(&var);
  BSTR text = SysAllocString(szText != nullptr ? szText : "");
  if (text == nullptr) return E_OUTOFMEMORY;
  // The type is set only after the allocation, so a failure leaves the variant cleared.
  var.vt = VT_BSTR;
  var.bstrVal = text;
  return S_OK;
}

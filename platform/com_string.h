// COM strings and variants. A COM string is an 8-bit text with its length kept in
// front of it; it is allocated and freed only here, so it may be handed from one
// module to another.
#pragma once

#include <cstdint>

#include "platform/com_types.h"
#include "platform/export.h"

using OLECHAR = char;
using BSTR = OLECHAR*;
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// A copy of text (up to its NUL); null for a null text or when memory runs out.
PLATFORM_API BSTR SysAllocString(const OLECHAR* text);
// A copy of length characters of text (text may be null: the characters are then 0).
PLATFORM_API BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
PLATFORM_API void SysFreeString(BSTR text);  // null is allowed
PLATFORM_API uint32_t SysStringLen(BSTR text);  // 0 for null

// Variant types used here.
using VARTYPE = uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;

struct VARIANT {
  VARTYPE vt;
  union {
    int32_t lVal;
    BSTR bstrVal;
    VARIANT_BOOL boolVal;
  };
};

PLATFORM_API void VariantInit(VARIANT* pvar);
// Frees what the variant owns (its string) and makes it VT_EMPTY.
PLATFORM_API HRESULT VariantClear(VARIANT* pvar);

/*
 * Allocates and frees length-prefixed strings and resets the variants that may hold them.
 * SysAllocStringLen lays out one malloc block as length, characters and NUL, and hands out a
 * pointer to the characters. SysFreeString and SysStringLen step back from it through Header, so
 * they need a pointer to the start of such a string.
 */
#include "platform/com_string.h"

#include <cstdlib>
#include <cstring>

namespace {

// The length sits in the four bytes before the characters.
uint32_t* Header(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  // A length of 3 takes 4 + 3 + 1 = 8 bytes.
  void* block = std::malloc(sizeof(uint32_t) + static_cast<size_t>(length) + 1);
  if (block == nullptr) return nullptr;
  auto* header = static_cast<uint32_t*>(block);
  *header = length;
  BSTR chars = reinterpret_cast<BSTR>(header + 1);
  if (text != nullptr) {
    std::memcpy(chars, text, length);
  } else {
    std::memset(chars, 0, length);
  }
  chars[length] = '\0';
  return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(std::strlen(text)));
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(Header(text));
}

uint32_t SysStringLen(BSTR text) { return text == nullptr ? 0 : *Header(text); }

void VariantInit(VARIANT* pvar) {
  if (pvar == nullptr) return;
  std::memset(pvar, 0, sizeof *pvar);
  pvar->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* pvar) {
  if (pvar == nullptr) return E_INVALIDARG;
  if (pvar->vt == VT_BSTR) SysFreeString(pvar->bstrVal);
  // Resetting vt keeps a second clear from freeing the same string again.
  VariantInit(pvar);
  return S_OK;
}

// The magic-bytes table: content types recognised by the first bytes of a body,
// and whether each is scanned.
#pragma once

#include <cstddef>
#include <cstdint>

struct MagicEntry {
  uint32_t dwOffset;      // where the magic bytes start, from the first body byte
  const uint8_t* pMagic;  // the magic bytes, followed by zero bytes; null ends the table
  int32_t iMagicLength;   // bytes compared
  const char* szTypeDescription;
  int32_t iType;  // class code of the content type
  int32_t iScan;  // 1: content of this type is scanned
};

// The 32 entries and the terminator, in search order.
extern const MagicEntry MagicTable[33];

// The first entry whose magic bytes lie within length bytes of data and match, or the
// no-match entry (no magic bytes, no description, type class 1, not scanned).
MagicEntry LookupMagic(const uint8_t* data, size_t length);

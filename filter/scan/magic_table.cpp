/*
 * Classifies a body by comparing its bytes with a fixed table of sequences, each tied to an
 * offset, a length, a class code and a scan flag. LookupMagic walks the table from the top and
 * returns a copy of the first row that matches, so row order settles bodies that fit several rows.
 * All data is constant, so threads can look up at once without a lock.
 */
#include "filter/scan/magic_table.h"

#include <cstring>

namespace {

// Each sequence is followed by a zero byte, so that it can be printed as text.
const uint8_t kMz[] = {0x4D, 0x5A, 0};
const uint8_t kElf[] = {0x7F, 0x45, 0x4C, 0x46, 0};
const uint8_t kRar[] = {0x52, 0x61, 0x72, 0x21, 0};
const uint8_t kZip[] = {0x50, 0x4B, 0x03, 0x04, 0};
const uint8_t kZipSpanned[] = {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04, 0};
const uint8_t kGzip[] = {0x1F, 0x8B, 0};
const uint8_t kBzip[] = {0x42, 0x5A, 0x68, 0};
const uint8_t kSzdd[] = {0x53, 0x5A, 0x44, 0x44, 0};
const uint8_t kCab[] = {0x4D, 0x53, 0x43, 0x46, 0};
const uint8_t kChm[] = {0x49, 0x54, 0x53, 0x46, 0};
// Holds a zero inside the sequence, so only the length in the table tells where it ends; as text
// it stops after two bytes.
const uint8_t kSis[] = {0x19, 0x04, 0x00, 0x10, 0};
const uint8_t kScrenc[] = {0x23, 0x40, 0x7E, 0x5E, 0};
const uint8_t k7z[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0};
const uint8_t kGif[] = {0x47, 0x49, 0x46, 0};
const uint8_t kBmp[] = {0x42, 0x4D, 0};
const uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF, 0};
const uint8_t kJfif[] = {0x4A, 0x46, 0x49, 0x46, 0};
const uint8_t kExif[] = {0x45, 0x78, 0x69, 0x66, 0};
const uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0};
const uint8_t kRiff[] = {0x52, 0x49, 0x46, 0x46, 0};
const uint8_t kRifx[] = {0x52, 0x49, 0x46, 0x58, 0};
const uint8_t kOle2[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0};
const uint8_t kPdf[] = {0x25, 0x50, 0x44, 0x46, 0x2D, 0};
const uint8_t kCryptFf[] = {0xB6, 0xB9, 0xAC, 0xAE, 0xFE, 0xFF, 0xFF, 0xFF, 0};
const uint8_t kMpegVideo[] = {0x00, 0x00, 0x01, 0xB3, 0};
const uint8_t kMpegSys[] = {0x00, 0x00, 0x01, 0xBA, 0};
const uint8_t kOgg[] = {0x4F, 0x67, 0x67, 0x53, 0};
const uint8_t kId3[] = {0x49, 0x44, 0x33, 0};
const uint8_t kMp3[] = {0xFF, 0xFB, 0x90, 0};
const uint8_t kPostScript[] = {0x25, 0x21, 0x50, 0x53, 0x2D, 0x41, 0x64, 0x6F, 0x62, 0x65, 0x2D, 0};
const uint8_t kAsf[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0};
const uint8_t kRealMedia[] = {0x2E, 0x52, 0x4D, 0x46, 0};

// Serves both as the table's last row and as the answer for no match; callers can tell it by the
// null pMagic.
constexpr MagicEntry kNoMatch = {0xFFFFFFFF, nullptr, 0, nullptr, 1, 0};

}  // namespace

// A new row goes before the terminator and needs the array size raised here and in the header. Put
// it above any row that could match the same body with a different scan flag.
const MagicEntry MagicTable[33] = {
    {0, kMz, 2, "DOS/W32 executable/library/driver", 2, 1},
    {0, kElf, 4, "ELF", 3, 1},
    {0, kRar, 4, "RAR", 10, 1},
    {0, kZip, 4, "ZIP", 8, 1},
    {0, kZipSpanned, 8, "ZIP", 8, 1},
    {0, kGzip, 2, "GZip", 7, 1},
    {0, kBzip, 3, "BZip", 9, 1},
    {0, kSzdd, 4, "compress.exe'd", 11, 1},
    {0, kCab, 4, "MS CAB", 13, 1},
    {0, kChm, 4, "MS CHM", 14, 1},
    {8, kSis, 4, "SIS", 15, 1},
    {0, kScrenc, 4, "SCRENC", 16, 1},
    {0, k7z, 6, "7Z", 7, 1},
    {0, kGif, 3, "GIF", 17, 0},
    {0, kBmp, 2, "BMP", 17, 0},
    {0, kJpeg, 3, "JPEG", 17, 0},
    {6, kJfif, 4, "JPEG", 17, 0},
    {6, kExif, 4, "JPEG", 17, 0},
    {0, kPng, 4, "PNG", 17, 0},
    {0, kRiff, 4, "RIFF", 18, 0},
    {0, kRifx, 4, "RIFX", 18, 0},
    {0, kOle2, 8, "OLE2 container", 12, 1},
    {0, kPdf, 5, "PDF document", 22, 0},
    {0, kCryptFf, 8, "CryptFF", 21, 0},
    {0, kMpegVideo, 4, "MPEG video stream", 4, 0},
    {0, kMpegSys, 4, "MPEG sys stream", 4, 0},
    {0, kOgg, 4, "Ogg Stream", 4, 0},
    {0, kId3, 3, "MP3", 4, 0},
    {0, kMp3, 3, "MP3", 4, 0},
    {0, kPostScript, 11, "PostScript", 4, 0},
    {0, kAsf, 7, "WMA/WMV/ASF", 4, 0},
    {0, kRealMedia, 4, "Real Media File", 4, 0},
    kNoMatch,  // terminator
};

MagicEntry LookupMagic(const uint8_t* data, size_t length) {
  if (data == nullptr) return kNoMatch;
  for (const MagicEntry* entry = MagicTable; entry->pMagic != nullptr; ++entry) {
    // The end is exclusive: offset 6 with length 4 gives 10, so a body of 9 bytes skips that row
    // and one of 10 is compared.
    size_t end = static_cast<size_t>(entry->dwOffset) + static_cast<size_t>(entry->iMagicLength);
    // Goes on rather than stopping, since rows are not sorted by length: a 3-byte body skips the
    // ELF row yet can still match GIF. It also keeps memcmp inside the body.
    if (end > length) continue;
    if (std::memcmp(data + entry->dwOffset, entry->pMagic, entry->iMagicLength) == 0) {
      return *entry;
    }
  }
  // Reached for an empty body too, as every row needs at least two bytes.
  return kNoMatch;
}

/*
 * Builds the bodies that the coding tests send, as a table whose rows pair a Content-Encoding
 * value with a function that turns a content into a body. The functions run when a test calls
 * them, so one row serves the infected and the clean content alike. Three small factories make
 * most of the functions: a fully coded body, the first half of one, and one with bytes after its
 * end.
 */
#include "tests/support/coding_cases.h"

#include "filter/scan/content_decoding.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

std::string InfectedCodingContent() { return MzFile(EicarBytes() + PseudoRandomBytes(30000, 11)); }

std::string CleanCodingContent() { return MzFile(PseudoRandomBytes(30000, 12)); }

std::vector<CodingCase> CodingCases() {
  // Keeps just the pointer to the codings, so the text must outlive the returned function; the
  // string literals in the table do.
  auto coded = [](const char* codings) {
    return [codings](const std::string& content) { return ContentCoded(codings, content); };
  };
  // The cut is made in the coded body, not in the content. A body of 1001 bytes keeps its first
  // 500, so its end is missing.
  auto half = [](const char* codings) {
    return [codings](const std::string& content) {
      const std::string whole = ContentCoded(codings, content);
      return whole.substr(0, whole.size() / 2);
    };
  };
  // The coded stream itself is whole; the 80 bytes after it are what leaves the decoding
  // incomplete.
  auto behind = [](std::string (*code)(const std::string&)) {
    return [code](const std::string& content) { return code(content) + PseudoRandomBytes(80, 13); };
  };
  // Field and codings are separate so that they can differ: "x-gzip" is announced over plain gzip,
  // and identity adds nothing to the body. The row with two frames splits at byte 100, so a
  // content shorter than that makes substr throw. The row past the limit appends
  // DecodedBodyLimit() zero bytes, which takes any non-empty content over it while the test string
  // stays at the front.
  return {
      {"gzip", "gzip", coded("gzip"), true, ""},
      {"x-gzip", "x-gzip", coded("gzip"), true, ""},
      {"deflate", "deflate", coded("deflate"), true, ""},
      {"raw deflate", "deflate", [](const std::string& c) { return RawDeflateBytes(c); }, true, ""},
      {"br", "br", coded("br"), true, ""},
      {"zstd", "zstd", coded("zstd"), true, ""},
      {"two zstd frames", "zstd",
       [](const std::string& c) { return ZstdBytes(c.substr(0, 100)) + ZstdBytes(c.substr(100)); },
       true, ""},
      {"letter case", "GZip, BR", coded("gzip, br"), true, ""},
      {"gzip, br", "gzip, br", coded("gzip, br"), true, ""},
      {"br, gzip", "br, gzip", coded("br, gzip"), true, ""},
      {"br, br", "br, br", coded("br, br"), true, ""},
      {"deflate, deflate", "deflate, deflate", coded("deflate, deflate"), true, ""},
      {"gzip, zstd", "gzip, zstd", coded("gzip, zstd"), true, ""},
      {"identity, br", "identity, br", coded("br"), true, ""},
      {"four codings", "zstd, deflate, br, gzip", coded("zstd, deflate, br, gzip"), true, ""},
      // Not decoded, so not found: OnScanFailure decides.
      {"five codings", "br, br, br, br, br", coded("br, br, br, br, br"), false, "UnknownEncoding"},
      // The body as it came is scanned: here it is the content, or gzip the engine reads.
      {"unknown coding", "x-unknown", coded(""), true, "UnknownEncoding"},
      {"unknown over gzip", "gzip, x-unknown", coded("gzip"), true, "UnknownEncoding"},
      {"deflate and bytes behind it", "deflate", behind(&DeflateBytes), true, "DecodingIncomplete"},
      {"br and bytes behind it", "br", behind(&BrotliBytes), true, "DecodingIncomplete"},
      {"zstd and bytes behind it", "zstd", behind(&ZstdBytes), true, "DecodingIncomplete"},
      // What a client that does not decode keeps is scanned too.
      {"gzip and the content behind it", "gzip",
       [](const std::string& c) { return GzipBytes(CleanCodingContent()) + c; }, true,
       "DecodingIncomplete"},
      {"cut gzip", "gzip", half("gzip"), true, "DecodingIncomplete"},
      {"cut br", "br", half("br"), true, "DecodingIncomplete"},
      {"cut stack", "zstd, gzip", half("zstd, gzip"), true, "DecodingIncomplete"},
      {"past the engine's limit", "gzip",
       [](const std::string& c) { return GzipBytes(c + std::string(DecodedBodyLimit(), '\0')); },
       true, "DecodedTooLarge"},
  };
}

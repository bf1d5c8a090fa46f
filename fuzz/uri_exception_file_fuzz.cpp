// The exception-file loader and the matching rule on any bytes: the first line is a
// request URL, the rest the exception file. No fault, no leak; the patterns loaded are
// the file's lines as the loader describes them, and each matches the URL exactly when
// it occurs (in any letter case) in the part of the URL it is matched against, at its
// start for a pattern that begins with a scheme.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/core/settings.h"
#include "filter/exceptions/uri_exception_match.h"
#include "filter/exceptions/uri_exceptions.h"
#include "fuzz/fuzz_scratch.h"
#include "fuzz/guard_report_watch.h"

namespace {

constexpr size_t kLongestPiece = 8191;  // what the loader reads as one line at most
constexpr size_t kShortestPattern = 5;

// The patterns of a file, read by the rules: CR LF counts as LF; a line is cut into
// pieces of at most kLongestPiece characters (its LF belongs to the last one), and each
// piece counts as a line of its own; a piece ends at a NUL; only an LF is cut off the
// end; patterns shorter than kShortestPattern are skipped (the missing LF of the last
// line counted as if it were there).
std::vector<CURIEXCEPTION> ExpectedPatterns(std::string_view file) {
  std::string text;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
    text += file[i];
  }
  std::vector<CURIEXCEPTION> patterns;
  int32_t line = 0;
  for (size_t at = 0; at < text.size();) {
    size_t length = std::min(kLongestPiece, text.size() - at);
    const size_t feed = text.find('\n', at);
    if (feed != std::string::npos && feed < at + length) length = feed - at + 1;
    std::string piece = text.substr(at, length);
    at += length;
    line++;
    piece = piece.substr(0, piece.find('\0'));
    const bool lineEnd = !piece.empty() && piece.back() == '\n';
    if (lineEnd) piece.pop_back();
    if (piece.size() < kShortestPattern) continue;
    patterns.push_back({line, piece});
  }
  return patterns;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// The rule: the URL without its fragment, and without its query unless the pattern
// holds a "?"; a pattern that begins with "http://" or "https://" (any letter case)
// only at its start, any other anywhere.
bool ExpectedMatch(std::string_view url, std::string_view pattern) {
  if (pattern.empty()) return false;
  url = url.substr(0, url.find('#'));
  if (pattern.find('?') == std::string_view::npos) url = url.substr(0, url.find('?'));
  const std::string upperPattern = Upper(pattern);
  const size_t at = Upper(url).find(upperPattern);
  if (upperPattern.starts_with("HTTP://") || upperPattern.starts_with("HTTPS://")) return at == 0;
  return at != std::string::npos;
}

std::vector<CURIEXCEPTION> Loaded() {
  std::vector<CURIEXCEPTION> patterns;
  WalkURIExceptions([&](const CURIEXCEPTION& entry) {
    patterns.push_back(entry);
    return false;
  });
  return patterns;
}

bool Same(const std::vector<CURIEXCEPTION>& a, const std::vector<CURIEXCEPTION>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].iLine != b[i].iLine || a[i].szPattern != b[i].szPattern) return false;
  }
  return true;
}

[[noreturn]] void Fail(const char* what, const std::vector<CURIEXCEPTION>& got,
                       const std::vector<CURIEXCEPTION>& expected) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  for (const CURIEXCEPTION& e : got)
    std::fprintf(stderr, "  got [%d] %s\n", e.iLine, e.szPattern.c_str());
  for (const CURIEXCEPTION& e : expected) {
    std::fprintf(stderr, "  expected [%d] %s\n", e.iLine, e.szPattern.c_str());
  }
  std::abort();
}

GuardReportWatch* watch = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  watch = &CallFilterFunctions(
      [](Settings& settings) { settings.URIexceptionFilename = ScratchFile("exceptions.txt"); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t firstLineEnd = input.find('\n');
  if (firstLineEnd == std::string_view::npos) return 0;
  // The request stage matches the lower-cased URL.
  std::string url(input.substr(0, firstLineEnd));
  for (char& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view file = input.substr(firstLineEnd + 1);
  ReplaceFile(CurrentSettings()->URIexceptionFilename, file.data(), file.size());

  ReLoadURIs(1);
  const std::vector<CURIEXCEPTION> expected = ExpectedPatterns(file);
  const std::vector<CURIEXCEPTION> loaded = Loaded();
  if (!Same(loaded, expected))
    Fail("the loaded patterns are not the file's lines", loaded, expected);
  // Loaded again without clearing: the same lines replace themselves.
  ReLoadURIs(0);
  if (!Same(Loaded(), expected)) Fail("a second load changed the list", Loaded(), expected);

  for (const CURIEXCEPTION& entry : loaded) {
    if (URIExceptionMatches(url, entry.szPattern) != ExpectedMatch(url, entry.szPattern)) {
      Fail(("the rule is wrong for the URL " + url).c_str(), {entry}, {});
    }
  }
  ClearURIExceptions();
  EndInput(*watch);
  return 0;
}

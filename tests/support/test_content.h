// Response bodies and whole responses for the filter's tests and benchmarks, made at
// run time (nothing a scanner finds is stored in the repository).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes from a fixed pseudo-random sequence.
std::string PseudoRandomBytes(size_t count, uint32_t seed);

// A ZIP archive with one member, deflated or stored.
std::string DeflatedZip(const std::string& memberName, const std::string& content);
std::string StoredZip(const std::string& memberName, const std::string& content);
// A ZIP archive with the members in order, each deflated unless it is to be stored.
struct ZipMember {
  std::string name;
  std::string content;
  bool stored = false;
};
std::string DeflatedZipOf(const std::vector<ZipMember>& members);
// count small members, each distinct and naming tag, so that no two archives made with
// other tags share one (the engine remembers files it found clean and skips them).
std::vector<ZipMember> PaddingMembers(size_t count, const std::string& tag);
// content as the only member of levels ZIPs, each the only member of the next.
std::string NestedZip(int levels, const std::string& memberName, const std::string& content);
// A large download: size pseudo-random bytes (seed) as a stored member, then, when given,
// lastMember deflated as "eicar.com".
std::string LargeZip(size_t size, uint32_t seed, const std::string& lastMember = "");
// A clean ZIP of exactly totalSize bytes (one stored pseudo-random member).
std::string CleanZipOfSize(size_t totalSize, uint32_t seed = 1);

// The content compressed as the content codings gzip, deflate (the zlib format) and br,
// and as raw deflate (what some servers send for deflate).
std::string GzipBytes(const std::string& content);
std::string DeflateBytes(const std::string& content);
std::string RawDeflateBytes(const std::string& content);
std::string BrotliBytes(const std::string& content);
std::string ZstdBytes(const std::string& content);
// The content with the codings of a Content-Encoding value applied in their order
// ("gzip, br": gzip first); names in any letter case; identity and names of no coding
// above change nothing.
std::string ContentCoded(const std::string& codings, const std::string& content);

// An "MZ" executable header followed by the given bytes.
std::string MzFile(const std::string& payload);
// A JFIF picture's first bytes followed by pseudo-random bytes, size bytes in all.
std::string JpegBytes(size_t size);
// An HTML page of size bytes.
std::string HtmlPage(size_t size);

// "HTTP/1.1 <status>\r\n" + extraHeaders (each line ending "\r\n") + a
// Content-Length field when withLength + "\r\n" + body.
std::string HttpResponse(const std::string& status, const std::string& extraHeaders,
                         const std::string& body, bool withLength = true);

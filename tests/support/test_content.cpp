/*
 * Builds test bodies in memory: archives written field by field, streams compressed with zlib,
 * brotli and zstd, and simple file and page shapes. The ZIP builders all end in one writer, which
 * takes its deflated data from the same zlib helper that serves gzip and deflate bodies. Filler
 * comes from a seeded generator, so equal arguments give equal bytes. Compression failures are
 * thrown as exceptions instead of being returned as damaged content.
 */
#include "tests/support/test_content.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cctype>
#include <stdexcept>

namespace {

// Writes the low byte first, as ZIP requires whatever the machine's byte order: 0x5A21 becomes 21
// 5A. Bits above the lower 16 are dropped.
void Put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// windowBits as zlib takes them: -15 raw deflate, 15 the zlib format, 31 gzip.
std::string Compressed(const std::string& content, int windowBits) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the largest size the result can have, so a single deflate call with
  // Z_FINISH can take all input and end the stream. The surplus is cut off afterwards.
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  // Freed before the result is checked, so that the throw below leaks nothing; total_out can still
  // be read afterwards.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  return out;
}

// Writes each member's local header and data to zip while collecting its central directory entry
// separately, since the directory must follow all members. Sizes and offsets are 32-bit fields and
// the member count is a 16-bit one, so the content has to stay within those ranges.
std::string Zip(const std::vector<ZipMember>& members, bool deflated) {
  const uint32_t dosTime = 0x6000, dosDate = 0x5A21;  // 2025-01-01 12:00
  std::string zip;
  std::string directory;
  for (const ZipMember& member : members) {
    const bool deflate = deflated && !member.stored;
    const uint32_t method = deflate ? 8 : 0;
    // ZIP members hold raw deflate data, without the zlib or gzip wrapper, hence -15.
    const std::string data = deflate ? Compressed(member.content, -15) : member.content;
    // The checksum covers the uncompressed content, also for a deflated member; a reader compares
    // it after unpacking.
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(member.content.data()),
                                    static_cast<uInt>(member.content.size())));
    // The fields that the local header and the central directory share.
    auto PutEntryFields = [&](std::string& out) {
      Put16(out, method);
      Put16(out, dosTime);
      Put16(out, dosDate);
      Put32(out, crc);
      Put32(out, static_cast<uint32_t>(data.size()));
      Put32(out, static_cast<uint32_t>(member.content.size()));
      Put16(out, static_cast<uint32_t>(member.name.size()));
    };
    // Taken before the local header is written, because the directory entry must point to the
    // start of that header. The first member gets 0.
    const uint32_t localOffset = static_cast<uint32_t>(zip.size());
    Put32(zip, 0x04034B50);
    Put16(zip, 20);
    Put16(zip, 0);
    PutEntryFields(zip);
    Put16(zip, 0);
    zip += member.name;
    zip += data;

    Put32(directory, 0x02014B50);
    Put16(directory, 20);
    Put16(directory, 20);
    Put16(directory, 0);
    PutEntryFields(directory);
    Put16(directory, 0);  // extra
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    Put32(directory, 0);  // external attributes
    Put32(directory, localOffset);
    directory += member.name;
  }
  const uint32_t directoryOffset = static_cast<uint32_t>(zip.size());
  zip += directory;

  Put32(zip, 0x06054B50);
  Put16(zip, 0);
  Put16(zip, 0);
  // The count appears twice: entries on this disk and entries in the whole archive, which are
  // equal in a single-part archive.
  Put16(zip, static_cast<uint32_t>(members.size()));
  Put16(zip, static_cast<uint32_t>(members.size()));
  Put32(zip, static_cast<uint32_t>(directory.size()));
  Put32(zip, directoryOffset);
  Put16(zip, 0);
  return zip;
}

}  // namespace

std::string PseudoRandomBytes(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  // The seed changes only the low 32 bits, so the state can't start at zero, a value the shifts
  // and XORs below would never leave.
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < count; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string DeflatedZip(const std::string& memberName, const std::string& content) {
  return Zip({{memberName, content}}, true);
}

std::string StoredZip(const std::string& memberName, const std::string& content) {
  return Zip({{memberName, content}}, false);
}

std::string DeflatedZipOf(const std::vector<ZipMember>& members) { return Zip(members, true); }

std::string LargeZip(size_t size, uint32_t seed, const std::string& lastMember) {
  // The random bytes are stored, as deflating them would cost time and save nothing. The optional
  // last member keeps the default and is deflated.
  std::vector<ZipMember> members = {{"data.bin", PseudoRandomBytes(size, seed), true}};
  if (!lastMember.empty()) members.push_back({"eicar.com", lastMember});
  return DeflatedZipOf(members);
}

std::vector<ZipMember> PaddingMembers(size_t count, const std::string& tag) {
  std::vector<ZipMember> members;
  members.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    members.push_back({"pad" + std::to_string(i) + ".txt", tag + " padding " + std::to_string(i)});
  }
  return members;
}

std::string NestedZip(int levels, const std::string& memberName, const std::string& content) {
  std::string nested = DeflatedZip(memberName, content);
  // The innermost archive counts as the first level, so levels = 3 wraps it twice. Values below 1
  // still give one archive.
  for (int level = 1; level < levels; ++level) nested = DeflatedZip("level.zip", nested);
  return nested;
}

std::string CleanZipOfSize(size_t totalSize, uint32_t seed) {
  const std::string name = "data.bin";
  // Local header 30 bytes, directory entry 46, end record 22, and the name once in each of the
  // first two: 98 + 2 * 8 = 114. A stored member adds exactly its own length, so a total of 1000
  // leaves 886 bytes of content.
  const size_t overhead = 30 + 46 + 22 + 2 * name.size();
  if (totalSize < overhead) throw std::invalid_argument("ZIP size too small");
  return StoredZip(name, PseudoRandomBytes(totalSize - overhead, seed));
}

std::string GzipBytes(const std::string& content) { return Compressed(content, 31); }

std::string DeflateBytes(const std::string& content) { return Compressed(content, 15); }

std::string RawDeflateBytes(const std::string& content) { return Compressed(content, -15); }

std::string BrotliBytes(const std::string& content) {
  std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
  size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            content.size(), reinterpret_cast<const uint8_t*>(content.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data())) != BROTLI_TRUE) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string ZstdBytes(const std::string& content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const size_t size = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error("zstd compression failed");
  out.resize(size);
  return out;
}

std::string ContentCoded(const std::string& codings, const std::string& content) {
  std::string coded = content;
  std::string name;
  // Runs one step past the end so that the last name is handled like one followed by a comma. For
  // "gzip, br" the comma at index 4 applies gzip, and index 8, the length, applies br to that
  // result.
  for (size_t i = 0; i <= codings.size(); ++i) {
    if (i < codings.size() && codings[i] != ',') {
      if (codings[i] != ' ') name += static_cast<char>(std::tolower(codings[i]));
      continue;
    }
    if (name == "gzip" || name == "x-gzip") coded = GzipBytes(coded);
    if (name == "deflate") coded = DeflateBytes(coded);
    if (name == "br") coded = BrotliBytes(coded);
    if (name == "zstd") coded = ZstdBytes(coded);
    name.clear();
  }
  return coded;
}

std::string MzFile(const std::string& payload) {
  std::string file = "MZ";
  // With the two letters this makes a 64-byte header, so the payload starts at offset 64.
  file += std::string(62, '\x90');
  return file + payload;
}

std::string JpegBytes(size_t size) {
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end at the first one, after four bytes.
  std::string head("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  if (size <= head.size()) return head.substr(0, size);
  return head + PseudoRandomBytes(size - head.size(), 7);
}

std::string HtmlPage(size_t size) {
  std::string page = "<!DOCTYPE html>\n<html><head><title>Page</title></head><body>\n";
  const std::string tail = "</body></html>\n";
  const std::string line = "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n";
  while (page.size() + tail.size() < size) page += line;
  // The loop stops once page and tail reach size, and this cuts the surplus, possibly inside a
  // paragraph, so that the tail always fits whole. size must be at least the tail's 15 bytes; a
  // small one also cuts into the head.
  page.resize(size - tail.size());
  return page + tail;
}

std::string HttpResponse(const std::string& status, const std::string& extraHeaders,
                         const std::string& body, bool withLength) {
  std::string response = "HTTP/1.1 " + status + "\r\n" + extraHeaders;
  if (withLength) response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return response + "\r\n" + body;
}

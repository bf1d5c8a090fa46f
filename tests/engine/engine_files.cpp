/*
 * Makes the input for engine tests at run time: the EICAR string, one-member ZIP archives and
 * signature databases. An archive is written field by field, with the member packed by zlib and
 * the numbers appended in ZIP byte order. A full database comes from the project's shell script,
 * while a version change only replaces one .info file. Failures of zlib or of the script are
 * thrown as std::runtime_error, so a test does not go on with a broken file.
 */
#include "tests/engine/engine_files.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/filter_fixture.h"

std::string EicarBytes() {
  // The pieces join to exactly 68 bytes with no newline; the doubled backslash is one byte.
  std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-";
  text += "ANTIVIRUS-TEST-FILE!$H+H*";
  return text;
}

namespace {

// Appends the low byte first, as ZIP requires, and drops the bits above 16: 0x21 becomes 21 00.
void Put16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value & 0xff));
  out->push_back(static_cast<char>((value >> 8) & 0xff));
}

// Low half first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" mark of a local header.
void Put32(std::string* out, uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

std::string RawDeflate(const std::string& content) {
  z_stream stream{};
  // The negative window size gives bare deflate data without zlib's header and checksum, the form
  // a ZIP member must have.
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound covers the worst case, so a single Z_FINISH call must reach the end of the
  // stream; any other result is an error.
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string DeflatedZip(const std::string& memberName, const std::string& content) {
  const std::string packed = RawDeflate(content);
  // Taken over the unpacked content, since a reader checks it after inflating.
  const uint32_t crc =
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
  // The local header and the directory entry share these 26 bytes in the same order; writing both
  // from here keeps them in agreement.
  auto common = [&](std::string* out) {
    Put16(out, 20);    // version needed
    Put16(out, 0);     // flags
    Put16(out, 8);     // deflated
    Put16(out, 0);     // time
    Put16(out, 0x21);  // date: 1980-01-01
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(packed.size()));
    Put32(out, static_cast<uint32_t>(content.size()));
    Put16(out, static_cast<uint32_t>(memberName.size()));
    Put16(out, 0);  // extra field
  };
  std::string zip;
  Put32(&zip, 0x04034b50);
  common(&zip);
  zip += memberName;
  zip += packed;
  // Read before the directory is appended: 30 header bytes, the name and the packed data, so 39
  // plus the packed size for "eicar.com".
  const uint32_t directoryOffset = static_cast<uint32_t>(zip.size());
  std::string directory;
  Put32(&directory, 0x02014b50);
  Put16(&directory, 20);  // version made by
  common(&directory);
  Put16(&directory, 0);  // comment
  Put16(&directory, 0);  // disk
  Put16(&directory, 0);  // internal attributes
  Put32(&directory, 0);  // external attributes
  Put32(&directory, 0);  // local header offset
  directory += memberName;
  zip += directory;
  // The end record: two disk numbers, the entry count for this disk and in total, the directory's
  // size and offset, and an empty comment.
  Put32(&zip, 0x06054b50);
  Put16(&zip, 0);
  Put16(&zip, 0);
  Put16(&zip, 1);
  Put16(&zip, 1);
  Put32(&zip, static_cast<uint32_t>(directory.size()));
  Put32(&zip, directoryOffset);
  Put16(&zip, 0);
  return zip;
}

void MakeSignatureDatabase(const std::string& folder, int mainVersion, int dailyVersion) {
  const std::string command = std::string("bash '") + TORVANE_SOURCE_DIR +
                              "/scripts/make-test-signatures.sh' '" + folder + "' " +
                              std::to_string(mainVersion) + " " + std::to_string(dailyVersion);
  // Any exit status but 0 throws, as does a shell that could not be started.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-signatures failed");
}

void WriteDatabaseVersion(const std::string& folder, const std::string& database, int version) {
  // Does nothing if the folder exists, so this works on a made database and on an empty folder.
  std::filesystem::create_directories(folder + "/" + database + ".inc");
  // Colons separate the fields, so the time is written 00-00 and the version stays the third
  // field.
  WriteWholeFile(folder + "/" + database + ".inc/" + database + ".info",
                 "ClamAV-VDB:01 Jan 2025 00-00 +0000:" + std::to_string(version) +
                     ":2:90:0123456789abcdef0123456789abcdef:X:torvane:1735689600\n");
}

/*
 * Builds the table of scan-limit test files, pairing each file just within a limit with others
 * beyond it and the verdict expected of both. Contents come from the ZIP and file builders, and a
 * separate tag letter per padded archive keeps the padding texts different between cases. The
 * expected log text is put together from the same alert prefix that the filter uses.
 */
#include "tests/support/limit_cases.h"

#include <cstdint>

#include "filter/scan/limit_alert.h"
#include "tests/support/test_clamd.h"
#include "tests/support/test_content.h"

namespace {

// 10 * 1024 * 1024 bytes. MzFile puts 64 bytes before its payload, so a payload of this size makes
// a file 64 bytes over.
constexpr size_t kFileSizeLimit = 10485760;

// count padding members, with the test file put before the one at eicarAt (if any).
std::string Padded(size_t count, const std::string& tag, size_t eicarAt = SIZE_MAX) {
  std::vector<ZipMember> members = PaddingMembers(count, tag);
  // The SIZE_MAX default fails this test and adds nothing. An index equal to count appends: 499 of
  // 1000 makes the test file the 500th of 1001 members, 1000 makes it the last.
  if (eicarAt <= count) {
    members.insert(members.begin() + static_cast<long>(eicarAt), {"eicar.com", EicarBytes()});
  }
  return DeflatedZipOf(members);
}

}  // namespace

std::vector<LimitCase> LimitCases() {
  constexpr ScanVerdict kClean = ScanVerdict::Clean, kInfected = ScanVerdict::Infected,
                        kFailed = ScanVerdict::Failed;
  return {
      {"999 members", Padded(999, "a"), kClean, ""},
      {"1000 members", Padded(1000, "b"), kFailed, "MaxFiles"},
      {"1001 members", Padded(1001, "c"), kFailed, "MaxFiles"},
      {"EICAR after 1000 padding members", Padded(1000, "d", 1000), kFailed, "MaxFiles"},
      {"EICAR as the 500th of 1001 members", Padded(1000, "e", 499), kInfected, ""},
      {"EICAR before 1000 padding members", Padded(1000, "f", 0), kInfected, ""},
      {"4 levels of ZIPs", NestedZip(4, "inner.txt", "inner text g"), kClean, ""},
      {"6 levels of ZIPs", NestedZip(6, "inner.txt", "inner text h"), kFailed, "MaxRecursion"},
      {"EICAR 6 levels deep", NestedZip(6, "eicar.com", EicarBytes()), kFailed, "MaxRecursion"},
      {"EICAR 4 levels deep", NestedZip(4, "eicar.com", EicarBytes()), kInfected, ""},
      {"file over 10 MiB", MzFile(std::string(kFileSizeLimit, 'n')), kFailed, "MaxFileSize"},
      {"file of 10 MiB", std::string(kFileSizeLimit, 'o'), kClean, ""},
  };
}

std::string LimitStoppedText(const char* limit) {
  return std::string("DoVirusScan: error: the scan stopped at a limit (") + kLimitAlertPrefix +
         limit + "), the rest is not scanned. Scan takes ";
}

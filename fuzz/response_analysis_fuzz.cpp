// The response-data stage on any response, driven through the test host as a proxy
// drives it: the head read as HTTP, the analysis phases with the magic-bytes table, the
// content decoders and their bound, the scan file and the end of the request. The
// scanner finds nothing (or there is none, and every scan fails): with OnScanFailure
// deliver the client must get the response exactly as it came, with refuse either that
// or the access-denied page, and nothing of the request may stay behind. What was
// scanned must be the body as it came or as its codings decode it (whole, or up to its
// Content-Length). Whether and why a response is scanned must not depend on how it is
// cut into chunks, but for bytes the filter may or may not hold when it decides,
// depending on where a chunk ends: bytes behind the Content-Length (no host hands them
// over as part of the response), and bytes behind the coded data of a coded body.
// Requests are traced with session debug, which the checks read.
//
// The first input byte chooses how the request is made, the rest is the response:
//   bits 0-3  the chunk size (kChunkSizes; 0: the response in one chunk)
//   bit 4     the request's method is HEAD
//   bit 5     OnScanFailure refuse
//   bit 6     MaxSizeForScanning kSmallLimit instead of the default
//   bit 7     a scanner that finds nothing, instead of none
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/registry.h"
#include "filter/core/response_buffer.h"
#include "filter/core/settings.h"
#include "filter/scan/content_decoding.h"
#include "filter/scan/response_head.h"
#include "filter/worker/working_queue.h"
#include "fuzz/fuzz_scratch.h"
#include "fuzz/guard_report_watch.h"
#include "fuzz/reference_decoding.h"
#include "platform/whole_file.h"
#include "tests/support/fake_host.h"

ISAPI_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer);
ISAPI_EXPORT BOOL TerminateFilter(DWORD dwFlags);

namespace {

constexpr size_t kChunkSizes[16] = {0, 1, 2, 3, 5, 8, 13, 31, 49, 50, 51, 64, 100, 333, 1000, 4096};
constexpr uint32_t kSmallLimit = 3000;
constexpr char kUrl[] = "http://origin.test/download";
constexpr std::string_view kRefusal = "HTTP/1.0 403 Forbidden\r\n";
constexpr char kTracedClient[] = "10.9.8.7";  // SessionDebugForIP matches it

struct Shape {
  size_t chunkSize;
  bool head;
  bool refuse;
  uint32_t limit;
  bool scanner;
};

Shape ShapeOf(uint8_t byte) {
  return {kChunkSizes[byte & 0x0F], (byte & 0x10) != 0, (byte & 0x20) != 0,
          (byte & 0x40) != 0 ? kSmallLimit : Settings().MaxSizeForScanning, (byte & 0x80) != 0};
}

// What one request ended in.
struct Outcome {
  std::string delivered;
  std::string written;
  std::vector<std::string> failures;  // the reasons of the failed scans, in order
  bool undecodable;                   // a coded body turned out not to decode
  int scans;                          // runs of the scanner
  bool beyondLength;                  // the body is longer than its Content-Length
};

GuardReportWatch* watch = nullptr;
int32_t reservedAtStart = 0;

std::string ScanFolder() { return ScratchFile("scan/"); }
// The scanner (scan_copier.c) keeps a copy of the last file it scanned, and a line for
// each scan.
std::string ScannerFolder() { return ScratchFile("scanner/"); }
std::string ScannedCopy() { return ScratchFile("scanned"); }
std::string ScanList() { return ScratchFile("scans"); }

void Configure() {
  setenv("TORVANE_REGISTRY", ScratchFile("registry.reg").c_str(), 1);
  for (const char* folder : {"scan", "tmp", "scanner"}) mkdir(ScratchFile(folder).c_str(), 0700);
  // The scanner program keeps its copy and list in the folder above its own.
  if (symlink(SCAN_COPIER, (ScannerFolder() + "clamdscan").c_str()) != 0) std::abort();
  const std::string page =
      "<html><body>\r\nDenied: $(Url)\r\nVirus: $(InfectionName)\r\n</body></html>\r\n";
  ReplaceFile(ScratchFile("template.html"), page.data(), page.size());
  // The log and the statistics lie in a folder that is not there: their lines are
  // dropped rather than fill the disk. Without a scanner program every scan fails.
  const std::pair<const char*, std::string> values[] = {
      {"Debug", "off"},
      {"DebugFilename", ScratchFile("none/Torvane.log")},
      {"StatisticDirectory", ScratchFile("none/")},
      {"ClamAVScanDirectory", ScanFolder()},
      {"ClamAVTempDirectory", ScratchFile("tmp/")},
      {"ClamAVDirectory", ScratchFile("none/")},
      {"VirusCacheFilename", ScratchFile("viruscache.txt")},
      {"URIexceptionFilename", ScratchFile("none/exceptions.txt")},
      {"AccessForbiddenPageTemplateFilename", ScratchFile("template.html")},
      {"UseClamAVLibrary", "off"},
      {"SessionDebugForIP", kTracedClient},
  };
  for (const auto& [name, value] : values) {
    if (!WriteRegistryString(kConfigurationKey, name, value.c_str())) std::abort();
  }
}

void UseShape(const Shape& shape) {
  auto settings = std::make_shared<Settings>(*CurrentSettings());
  settings->MaxSizeForScanning = shape.limit;
  settings->OnScanFailure = shape.refuse ? ScanFailureAction::Refuse : ScanFailureAction::Deliver;
  settings->ClamAVDirectory = shape.scanner ? ScannerFolder() : ScratchFile("none/");
  PublishSettings(settings);
}

// The reasons of the failed scans in the messages ("<Stage>: scan failed (<reason>), ...").
std::vector<std::string> FailureReasons(const std::vector<std::string>& messages) {
  std::vector<std::string> reasons;
  for (const std::string& message : messages) {
    for (std::string_view stage : {"OnSendRawData: ", "OnEndOfRequest: "}) {
      const std::string mark = std::string(stage) + "scan failed (";
      if (!message.starts_with(mark)) continue;
      reasons.push_back(message.substr(mark.size(), message.find(')', mark.size()) - mark.size()));
    }
  }
  return reasons;
}

// Whether a coded body turned out not to decode, as the session debug trace says.
bool FoundUndecodable(const std::vector<std::string>& messages) {
  for (const std::string& message : messages) {
    if (message.find(": the body does not decode as its content coding says") !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

// The number a traced message gives behind its text, or fallback.
uint32_t TracedNumber(const std::vector<std::string>& messages, std::string_view text,
                      uint32_t fallback) {
  for (const std::string& message : messages) {
    if (message.starts_with(text))
      return static_cast<uint32_t>(std::strtoul(message.c_str() + text.size(), nullptr, 10));
  }
  return fallback;
}

// The codings the reference may take a Content-Encoding name for (deflate: either
// format); none for a name of no coding the filter decodes.
std::vector<ReferenceCoding> ReferenceCodingsNamed(const std::string& name) {
  if (name == "gzip" || name == "x-gzip") return {ReferenceCoding::Gzip};
  if (name == "deflate") return {ReferenceCoding::Zlib, ReferenceCoding::RawDeflate};
  if (name == "br") return {ReferenceCoding::Brotli};
  if (name == "zstd") return {ReferenceCoding::Zstd};
  return {};
}

// Every stack of reference codings the head's Content-Encoding fields may stand for
// (none for more than four, or a name of no coding the filter decodes).
std::vector<std::vector<ReferenceCoding>> StacksOf(std::string_view head) {
  const std::vector<std::string> names = ReadContentCodings(ParseHeadFields(head));
  std::vector<std::vector<ReferenceCoding>> stacks;
  if (names.empty() || names.size() > 4) return stacks;
  stacks.emplace_back();
  for (const std::string& name : names) {
    const std::vector<ReferenceCoding> choices = ReferenceCodingsNamed(name);
    std::vector<std::vector<ReferenceCoding>> longer;
    for (const auto& stack : stacks) {
      for (ReferenceCoding choice : choices) {
        longer.push_back(stack);
        longer.back().push_back(choice);
      }
    }
    stacks = std::move(longer);
  }
  return stacks;
}

// Whether scanned is the body as it came, or as the head's codings decode it: whole, its
// first DecodedBodyLimit() bytes when it holds more, or (where the decoding stopped at
// the bound of a stack) a start of it.
bool IsBodyOrItsContent(const std::string& scanned, std::string_view body, std::string_view head,
                        bool stoppedAtTheBound) {
  if (scanned == body) return true;
  for (const std::vector<ReferenceCoding>& stack : StacksOf(head)) {
    bool beyond = false;
    const std::optional<std::string> content =
        DecodeReferenceStack(stack, body, static_cast<size_t>(DecodedBodyLimit()), &beyond);
    if (!content) continue;
    if (*content == scanned) return true;
    if (stoppedAtTheBound && content->starts_with(scanned)) return true;
  }
  return false;
}

// The body behind the final head, where the trace says the head ended, and the
// Content-Length the filter took (0: none).
struct TracedBody {
  std::string_view head;  // the final head
  std::string_view body;
  uint32_t length;
};
TracedBody BodyOf(std::string_view response, const std::vector<std::string>& messages) {
  const size_t bodyAt = std::min<size_t>(
      TracedNumber(messages, "AnalyseDataForPhaseOne: end of header found at ", 0),
      response.size());
  // Interim heads stand before the final one, each ended by an empty line.
  const size_t before = bodyAt >= 5 ? response.rfind("\r\n\r\n", bodyAt - 5) : std::string::npos;
  const size_t headAt = before == std::string_view::npos ? 0 : before + 4;
  return {response.substr(headAt, bodyAt - headAt), response.substr(bodyAt),
          TracedNumber(messages, "AnalyseDataForPhaseOne: Content-Length: -> ", 0)};
}

// What the scanner got: the body, whole or up to its Content-Length, as it came or
// decoded.
bool ScannedTheBody(const std::string& scanned, const TracedBody& traced,
                    bool stoppedAtTheBound) {
  return IsBodyOrItsContent(scanned, traced.body, traced.head, stoppedAtTheBound) ||
         (traced.length != 0 && traced.length < traced.body.size() &&
          IsBodyOrItsContent(scanned, traced.body.substr(0, traced.length), traced.head,
                             stoppedAtTheBound));
}

bool ScanFolderIsEmpty() {
  DIR* folder = opendir(ScanFolder().c_str());
  if (folder == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(folder);
  return empty;
}

std::string FileText(const std::string& path) {
  std::string text;
  platform::ReadWholeFile(path, text);
  return text;
}

[[noreturn]] void Fail(const char* what, const Outcome& outcome) {
  std::fprintf(stderr, "fuzz: %s\nfuzz: delivered %zu bytes:\n%.400s\nfuzz: the lines:\n%s\n", what,
               outcome.delivered.size(), outcome.delivered.c_str(), watch->Lines().c_str());
  std::abort();
}

Outcome Request(const Shape& shape, std::string_view response, size_t chunkSize) {
  watch->Reset();
  unlink(ScannedCopy().c_str());
  unlink(ScanList().c_str());
  FakeHost host;
  host.SetServerVariable("REMOTE_ADDR", kTracedClient);
  host.BeginRequest(shape.head ? "HEAD" : "GET", kUrl);
  host.PreprocHeaders();
  if (chunkSize == 0) chunkSize = response.size() + 1;
  for (size_t at = 0; at < response.size(); at += chunkSize) {
    if (host.SendRawData(response.substr(at, chunkSize)) != SF_STATUS_REQ_NEXT_NOTIFICATION) break;
  }
  host.EndOfRequest();
  const std::vector<std::string> messages = watch->Messages();
  const std::string scanList = FileText(ScanList());
  const TracedBody traced = BodyOf(response, messages);
  Outcome outcome{host.Delivered(),
                  host.Written(),
                  FailureReasons(messages),
                  FoundUndecodable(messages),
                  static_cast<int>(std::count(scanList.begin(), scanList.end(), '\n')),
                  traced.length != 0 && traced.body.size() > traced.length};
  // The records for the working thread (those it has not taken yet), and the lines for
  // the log file, are taken here: what an input leaves allocated makes the fuzzer look
  // for leaks after it.
  while (std::unique_ptr<DetectionRecord> record = WorkingQueue.TryTake()) {
    if (!record->bNotScanned) Fail("a detection without a scanner", outcome);
  }
  DropQueuedLogLines();
  watch->AbortOnReport();

  if (host.Context()->pFilterContext != nullptr) Fail("the request's record stayed", outcome);
  if (lReservedBlocks.load() != reservedAtStart || lUnreleasedBlocks.load() != 0) {
    Fail("the request's buffer stayed", outcome);
  }
  if (!ScanFolderIsEmpty()) Fail("a scan file stayed", outcome);
  const bool stoppedAtTheBound =
      std::find(outcome.failures.begin(), outcome.failures.end(), "DecodedTooLarge") !=
      outcome.failures.end();
  if (outcome.scans > 0 && !ScannedTheBody(FileText(ScannedCopy()), traced, stoppedAtTheBound)) {
    Fail("the scanner got neither the body nor its content", outcome);
  }
  const bool refused = outcome.delivered.starts_with(kRefusal) && outcome.delivered != response;
  if (refused ? !shape.refuse || outcome.written != outcome.delivered
              : outcome.delivered != response) {
    Fail("the client did not get the response as it came, nor the access-denied page", outcome);
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  watch = new GuardReportWatch();
  Configure();
  HTTP_FILTER_VERSION version{};
  if (GetFilterVersion(&version) != TRUE) std::abort();
  std::atexit([] { TerminateFilter(0); });
  reservedAtStart = lReservedBlocks.load();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Shape shape = ShapeOf(data[0]);
  const std::string_view response(reinterpret_cast<const char*>(data + 1), size - 1);
  UseShape(shape);
  const Outcome whole = Request(shape, response, 0);
  if (shape.chunkSize != 0 && shape.chunkSize < response.size()) {
    const Outcome pieces = Request(shape, response, shape.chunkSize);
    // Beyond the size limit the chunk that crosses it decides, as it should.
    if (response.size() <= shape.limit && !whole.beyondLength && !whole.undecodable &&
        !pieces.undecodable &&
        (pieces.failures != whole.failures || pieces.scans != whole.scans ||
         pieces.delivered != whole.delivered)) {
      std::string what = "in chunks of " + std::to_string(shape.chunkSize) + " " +
                         std::to_string(pieces.scans) + " scans, " + std::to_string(whole.scans) +
                         " in one chunk; the failures were (";
      for (const std::string& reason : pieces.failures) what += reason + " ";
      what += ") in one chunk (";
      for (const std::string& reason : whole.failures) what += reason + " ";
      Fail((what + ")").c_str(), pieces);
    }
  }
  return 0;
}

#include "filter/scan/engine_library.h"

#include <clamav.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "filter/core/crash_report.h"
#include "filter/core/debug_msg.h"
#include "filter/core/server_access.h"
#include "filter/core/settings.h"
#include "filter/scan/engine_options.h"
#include "platform/fault_guard.h"
#include "platform/last_error.h"

#ifndef TORVANE_CLAMAV_SONAME
#error "TORVANE_CLAMAV_SONAME must name the engine library (set by the build)"
#endif

std::atomic<bool> UseClamAVLibrary{true};
void* hClamAVLibrary = nullptr;
std::atomic<cl_engine*> pEngine{nullptr};
std::atomic<int32_t> iMainVersion{0};
std::atomic<int32_t> iDailyVersion{0};
std::atomic<bool> bEngineReload{false};

namespace {

// The library's entry points; written only by the working thread while no engine
// exists, read by scans only under EngineLock with an engine present.
struct EntryPoints {
  decltype(&cl_cvdhead) cvdhead = nullptr;
  decltype(&cl_cvdfree) cvdfree = nullptr;
  decltype(&cl_engine_free) engine_free = nullptr;
  decltype(&cl_engine_compile) engine_compile = nullptr;
  decltype(&cl_strerror) strerror_ = nullptr;
  decltype(&cl_engine_new) engine_new = nullptr;
  decltype(&cl_load) load = nullptr;
  decltype(&cl_engine_set_num) engine_set_num = nullptr;
  decltype(&cl_engine_get_num) engine_get_num = nullptr;
  decltype(&cl_engine_set_str) engine_set_str = nullptr;
  decltype(&cl_retver) retver = nullptr;
  decltype(&cl_scanfile) scanfile = nullptr;
  decltype(&cl_scanfile_callback) scanfile_callback = nullptr;
  decltype(&cl_engine_set_clcb_file_inspection) set_file_inspection = nullptr;
  decltype(&cl_init) init = nullptr;
  decltype(&cl_set_clcb_msg) set_clcb_msg = nullptr;
  decltype(&cl_fmap_open_memory) fmap_open_memory = nullptr;
  decltype(&cl_scanmap_callback) scanmap_callback = nullptr;
  decltype(&cl_fmap_close) fmap_close = nullptr;
};
EntryPoints gClam;

// Changes (under EngineLock held exclusively) whenever pEngine does.
std::atomic<uint64_t> gGeneration{0};

// The folders searched after the loader's own search, in place of PATH.
std::string gSearchList;

constexpr int kMissingEntryPoint = -CL_EARG;

bool FileExistsPlain(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

template <class Pointer>
void Resolve(Pointer* pointer, const char* name) {
  dlerror();
  *pointer = reinterpret_cast<Pointer>(dlsym(hClamAVLibrary, name));
  if (*pointer == nullptr) {
    const char* error = dlerror();
    DebugMsg("LoadClamAVLibrary: %s error %s", name, error ? error : "symbol is null");
  }
}

// The library's own messages go into the log instead of stderr.
void LibraryMessage(enum cl_msg severity, const char* fullmsg, const char*, void*) {
  if (severity < CL_MSG_WARN && !DebugOn()) return;
  std::string text = fullmsg ? fullmsg : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  DebugMsg("LibraryMessage: %s", text.c_str());
}

// Gives a new engine ClamAVTempDirectory when that folder exists and is writable;
// otherwise the engine keeps its own (an unusable folder makes every scan "clean").
void ApplyTemporaryDirectory(cl_engine* engine) {
  const std::string folder = CurrentSettings()->ClamAVTempDirectory;
  if (folder.empty()) return;
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      access(folder.c_str(), W_OK | X_OK) != 0) {
    DebugMsg(
        "ApplyTemporaryDirectory: error %s is missing or not writable, the engine keeps "
        "its own temporary folder",
        folder.c_str());
    return;
  }
  if (gClam.engine_set_str == nullptr) return;
  cl_error_t result = gClam.engine_set_str(engine, CL_ENGINE_TMPDIR, folder.c_str());
  if (result != CL_SUCCESS) {
    DebugMsg("ApplyTemporaryDirectory: error %s: %s", folder.c_str(),
             ClamErrorText(-result).c_str());
  }
}

// What one scan learns from the engine on its way through the file's layers.
struct ScanObservation {
  long long fileSizeLimit = 0;  // the engine's file size limit, 0 for none
  // A layer inside the file (an archive member, a decompressed stream) reached the file
  // size limit: the engine cuts such a layer at the limit without an alert, and scans
  // only what lies before the cut.
  bool bLayerCut = false;
};

// The engine's call before it scans each layer; context is the scan's ScanObservation
// (null for a scan that does not ask). The layer is always scanned.
cl_error_t InspectLayer(int, const char*, const char**, size_t, const char*, size_t layerSize,
                        const char*, uint32_t recursionLevel, uint32_t, void* context) {
  auto* observed = static_cast<ScanObservation*>(context);
  // The scanned file itself (level 0) is never cut: a larger one is refused whole.
  if (observed != nullptr && recursionLevel > 0 && observed->fileSizeLimit > 0 &&
      layerSize >= static_cast<unsigned long long>(observed->fileSizeLimit)) {
    observed->bLayerCut = true;
  }
  return CL_CLEAN;
}

// The size limits MaxSizeForScanning asks of an engine.
long long WantedLimit(enum cl_engine_field field) {
  return EngineSizeLimit(field, CurrentSettings()->MaxSizeForScanning);
}

void SetSizeLimits(cl_engine* engine) {
  for (const enum cl_engine_field field : {CL_ENGINE_MAX_FILESIZE, CL_ENGINE_MAX_SCANSIZE}) {
    gClam.engine_set_num(engine, field, WantedLimit(field));
  }
}

// A limit as the engine holds it; the table's value when it cannot be asked.
long long LimitOf(const cl_engine* engine, enum cl_engine_field field) {
  if (gClam.engine_get_num == nullptr) return EngineLimitValue(field);
  int error = 0;
  const long long value = gClam.engine_get_num(engine, field, &error);
  return error == CL_SUCCESS ? value : EngineLimitValue(field);
}

// The scan limits are settings of each engine, made before it is compiled; the time
// limit of one scan is MaxScanTime as it stands when the engine is built.
void ApplyScanLimits(cl_engine* engine) {
  if (gClam.set_file_inspection != nullptr) gClam.set_file_inspection(engine, &InspectLayer);
  if (gClam.engine_set_num == nullptr) return;
  for (const EngineLimit& limit : kEngineLimits) {
    gClam.engine_set_num(engine, limit.field, limit.value);
  }
  SetSizeLimits(engine);
  gClam.engine_set_num(engine, CL_ENGINE_MAX_SCANTIME,
                       ScanTimeLimitMilliseconds(CurrentSettings()->MaxScanTime));
}

// Whether the file at path is larger than the file size limit (0: none).
bool LargerThanTheFileSizeLimit(const char* path, long long limit) {
  struct stat st {};
  return limit > 0 && stat(path, &st) == 0 && st.st_size > limit;
}

// The anti-virus test file, put together at run time so that no file of the filter,
// its binary included, holds it whole.
std::string TestFileBytes() {
  static const char* const kPieces[] = {"ANTIVIRUS-TEST-FILE!$H+H*", "EICAR-STANDARD-",
                                        "X5O!P%@AP[4\\PZX54(P^)7CC)7}$"};
  static volatile int last = 2;  // read at run time: the pieces are never joined in advance
  std::string bytes;
  for (int i = last; i >= 0; --i) bytes += kPieces[i];
  return bytes;
}

// Whether a compiled engine finds the test file, scanned from memory. An engine that
// does not (an empty or broken signature folder) would answer "clean" to everything.
bool DetectsTestFile(const cl_engine* engine) {
  if (gClam.fmap_open_memory == nullptr || gClam.scanmap_callback == nullptr ||
      gClam.fmap_close == nullptr) {
    return false;
  }
  const std::string bytes = TestFileBytes();
  cl_fmap_t* map = gClam.fmap_open_memory(bytes.data(), bytes.size());
  if (map == nullptr) return false;
  cl_scan_options options = LibraryScanOptions();
  const char* name = nullptr;
  unsigned long scanned = 0;
  const cl_error_t result =
      gClam.scanmap_callback(map, "self-test", &name, &scanned, engine, &options, nullptr);
  gClam.fmap_close(map);
  return result == CL_VIRUS && !IsLimitAlert(name);
}

// Owns an engine until it is handed on: released when its owner goes, also when a fault
// inside the library unwinds through the frame that holds it.
struct EngineRelease {
  void operator()(cl_engine* engine) const { ClamEngineFree(engine); }
};
using OwnedEngine = std::unique_ptr<cl_engine, EngineRelease>;

// cl_loaddbdir's role: a new engine with its limits and temporary folder, loaded
// with the database folder. 0 and *engine set, or a negative code and no engine.
int ClamLoadDbDir(const char* folder, OwnedEngine* engine, unsigned int* signatures) {
  engine->reset();
  if (gClam.engine_new == nullptr || gClam.load == nullptr) return kMissingEntryPoint;
  OwnedEngine created(gClam.engine_new());
  if (!created) return -CL_EMEM;
  ApplyScanLimits(created.get());
  ApplyTemporaryDirectory(created.get());
  cl_error_t result = gClam.load(folder, created.get(), signatures, CL_DB_STDOPT);
  if (result != CL_SUCCESS) return -result;
  *engine = std::move(created);
  return 0;
}

// cl_build's role: compiles the engine (exactly once per engine).
int ClamBuild(cl_engine* engine) {
  if (gClam.engine_compile == nullptr) return kMissingEntryPoint;
  cl_error_t result = gClam.engine_compile(engine);
  return result == CL_SUCCESS ? 0 : -result;
}

// A new engine from the database folder: loaded, compiled and found to detect the
// test file. 0 with *engine set, or a negative code (logged) and no engine.
int BuildEngine(OwnedEngine* engine, unsigned int* signatures) {
  engine->reset();
  const std::string folder = CurrentSettings()->ClamAVDBDirectory;
  OwnedEngine built;
  int result = ClamLoadDbDir(folder.c_str(), &built, signatures);
  if (result != 0) {
    DebugMsg("LoadDatabase: ClamAV cl_loaddbdir: %s", ClamErrorText(result).c_str());
    return result;
  }
  result = ClamBuild(built.get());
  if (result != 0) {
    DebugMsg("LoadDatabase: ClamAV cl_build: %s", ClamErrorText(result).c_str());
    return result;
  }
  if (!DetectsTestFile(built.get())) {
    DebugMsg(
        "LoadDatabase: error the engine built from %s did not detect the test file, it is "
        "not used",
        folder.c_str());
    return kSelfTestFailed;
  }
  *engine = std::move(built);
  return 0;
}

// With EngineLock held exclusively: engine becomes the one in use (or none).
void PublishEngine(cl_engine* engine) {
  pEngine.store(engine);
  gGeneration.fetch_add(1);
}

// The header reader and release: the database version of one file, if readable.
bool ReadHeaderVersion(const std::string& path, int32_t* version) {
  if (gClam.cvdhead == nullptr) return false;
  cl_cvd* header = gClam.cvdhead(path.c_str());
  if (header == nullptr) return false;
  *version = static_cast<int32_t>(header->version);
  if (gClam.cvdfree != nullptr) gClam.cvdfree(header);
  return true;
}

void ReadOneVersion(const std::string& folder, const char* name, int32_t* version) {
  std::string path = folder + "/" + name + ".cld";
  if (!FileExistsPlain(path)) {
    path = folder + "/" + name + ".cvd";
    if (!FileExistsPlain(path)) path = folder + "/" + name + ".inc/" + name + ".info";
  }
  ReadHeaderVersion(path, version);
}

void ReleaseEngineLocked() {
  cl_engine* engine = pEngine.load();
  PublishEngine(nullptr);
  if (engine != nullptr) ClamEngineFree(engine);
}

// The check shared by both ways of reloading: load(), which returns LoadDatabase's
// result, runs when no engine exists, an installed version differs or filesChanged.
template <class Load>
int32_t CheckDatabaseChanges(bool filesChanged, Load load) {
  int32_t result = 0;
  GuardedByCrashReport(
      [&] {
        if (DebugOn()) {
          DebugMsg("CheckDatabaseChangesAndReload: active Main Version: %i Daily Version: %i",
                   iMainVersion.load(), iDailyVersion.load());
        }
        if (IsDatabaseLocked()) {
          DebugMsg("CheckDatabaseChangesAndReload: database was locked");
          result = 0;
          return;
        }
        if (hClamAVLibrary == nullptr) {
          result = 0;
          return;
        }
        int32_t mainVersion = 0;
        int32_t dailyVersion = 0;
        ReadDatabaseVersions(&mainVersion, &dailyVersion);
        if (DebugOn()) {
          DebugMsg("CheckDatabaseChangesAndReload: available Main Version: %i Daily Version: %i",
                   mainVersion, dailyVersion);
        }
        const bool identical = pEngine.load() != nullptr && mainVersion == iMainVersion.load() &&
                               dailyVersion == iDailyVersion.load();
        if (identical && !filesChanged) {
          if (DebugOn()) DebugMsg("CheckDatabaseChangesAndReload: database version identical");
          result = 0;
          return;
        }
        if (DebugOn()) {
          DebugMsg(identical ? "CheckDatabaseChangesAndReload: database files changed"
                             : "CheckDatabaseChangesAndReload: database version different");
        }
        result = load();
      },
      "CheckDatabaseChangesAndReload: error exception ", [&] { result = -1; });
  return result;
}

// The search list in place of PATH: ClamAVDirectory appended once, never first.
void PrepareSearchList() {
  const std::string directory = CurrentSettings()->ClamAVDirectory;
  if (!gSearchList.empty() && DebugOn()) {
    DebugMsg("LoadClamAVLibrary: Original PATH variable is: %s", gSearchList.c_str());
  }
  if (directory.empty() ||
      FindNoCase(gSearchList.c_str(), directory.c_str(), gSearchList.size()) >= 0) {
    if (DebugOn()) DebugMsg("LoadClamAVLibrary: PATH variable was ready");
    return;
  }
  std::string modified = gSearchList;
  if (!modified.empty() && modified.back() != ':') modified += ':';
  modified += directory;
  if (DebugOn())
    DebugMsg("LoadClamAVLibrary: modified PATH variable is: PATH=%s", modified.c_str());
  gSearchList = modified;
  if (DebugOn()) {
    DebugMsg("LoadClamAVLibrary: read PATH variable is: %s", gSearchList.c_str());
    DebugMsg("LoadClamAVLibrary: PATH variable is ready now");
  }
}

// The loader's own search by the bare name first, then each folder of the list.
void* OpenEngineLibrary(std::string* error) {
  void* handle = dlopen(ClamAVLibraryName(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) return handle;
  const char* text = dlerror();
  *error = text ? text : "unknown error";
  size_t start = 0;
  while (start <= gSearchList.size()) {
    size_t end = gSearchList.find(':', start);
    if (end == std::string::npos) end = gSearchList.size();
    std::string folder = gSearchList.substr(start, end - start);
    if (!folder.empty()) {
      if (folder.back() != '/') folder += '/';
      handle = dlopen((folder + ClamAVLibraryName()).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) return handle;
    }
    start = end + 1;
  }
  return nullptr;
}

bool LoadLibraryAndEntryPoints() {
  PrepareSearchList();
  std::string error;
  hClamAVLibrary = OpenEngineLibrary(&error);
  if (hClamAVLibrary == nullptr) {
    DebugMsg("LoadClamAVLibrary: error %s", error.c_str());
    return false;
  }
  gClam = EntryPoints{};
  Resolve(&gClam.cvdhead, "cl_cvdhead");
  Resolve(&gClam.cvdfree, "cl_cvdfree");
  Resolve(&gClam.engine_free, "cl_engine_free");
  Resolve(&gClam.engine_compile, "cl_engine_compile");
  Resolve(&gClam.strerror_, "cl_strerror");
  Resolve(&gClam.engine_new, "cl_engine_new");
  Resolve(&gClam.load, "cl_load");
  Resolve(&gClam.engine_set_num, "cl_engine_set_num");
  Resolve(&gClam.engine_get_num, "cl_engine_get_num");
  Resolve(&gClam.engine_set_str, "cl_engine_set_str");
  Resolve(&gClam.retver, "cl_retver");
  Resolve(&gClam.scanfile, "cl_scanfile");
  Resolve(&gClam.scanfile_callback, "cl_scanfile_callback");
  Resolve(&gClam.set_file_inspection, "cl_engine_set_clcb_file_inspection");
  Resolve(&gClam.init, "cl_init");
  Resolve(&gClam.set_clcb_msg, "cl_set_clcb_msg");
  Resolve(&gClam.fmap_open_memory, "cl_fmap_open_memory");
  Resolve(&gClam.scanmap_callback, "cl_scanmap_callback");
  Resolve(&gClam.fmap_close, "cl_fmap_close");
  if (gClam.set_clcb_msg != nullptr) gClam.set_clcb_msg(&LibraryMessage);
  if (gClam.init != nullptr) {
    cl_error_t result = gClam.init(CL_INIT_DEFAULT);
    if (result != CL_SUCCESS) {
      DebugMsg("LoadClamAVLibrary: cl_init error %s", ClamErrorText(-result).c_str());
    }
  }
  return true;
}

}  // namespace

const char* ClamAVLibraryName() { return TORVANE_CLAMAV_SONAME; }

std::string LibrarySearchList() { return gSearchList; }

bool LoadClamAVLibrary() {
  bool loaded = false;
  platform::Guarded([&] { loaded = LoadLibraryAndEntryPoints(); },
                    [](const platform::ExceptionInfo&) { return EXCEPTION_EXECUTE_HANDLER; },
                    [] {
                      if (DebugOn()) {
                        DebugMsg("LoadClamAVLibrary: error catched during LoadLibrary: %s",
                                 LastErrorText().c_str());
                      }
                    });
  return loaded;
}

bool UnloadClamAVLibrary() {
  if (hClamAVLibrary == nullptr) {
    DebugMsg("UnloadClamAVLibrary: warning handle from clamav library was invalid!");
    return true;
  }
  if (DebugOn()) DebugMsg("UnloadClamAVLibrary: now");
  if (pEngine.load() != nullptr) ReleaseEngine();
  if (dlclose(hClamAVLibrary) != 0) {
    const char* error = dlerror();
    DebugMsg("UnloadClamAVLibrary: error %s", error ? error : "unknown error");
    return false;
  }
  hClamAVLibrary = nullptr;
  gClam = EntryPoints{};
  return true;
}

int32_t LoadDatabase() {
  ReleaseEngineLocked();
  unsigned int signatures = 0;
  OwnedEngine engine;
  const int result = BuildEngine(&engine, &signatures);
  if (result != 0) return result;
  // Published only once compiled and tried: an uncompiled engine answers "clean" to
  // everything.
  PublishEngine(engine.release());
  int32_t mainVersion = iMainVersion.load();
  int32_t dailyVersion = iDailyVersion.load();
  ReadDatabaseVersions(&mainVersion, &dailyVersion);
  iMainVersion.store(mainVersion);
  iDailyVersion.store(dailyVersion);
  return static_cast<int32_t>(signatures);
}

BuiltEngine::~BuiltEngine() { ClamEngineFree(engine_); }

int32_t CheckDatabaseChangesAndBuild(BuiltEngine* built, bool filesChanged) {
  return CheckDatabaseChanges(filesChanged, [built] {
    ClamEngineFree(built->engine_);
    built->engine_ = nullptr;
    unsigned int signatures = 0;
    OwnedEngine engine;
    const int result = BuildEngine(&engine, &signatures);
    if (result != 0) return static_cast<int32_t>(result);
    built->engine_ = engine.release();
    built->mainVersion_ = iMainVersion.load();
    built->dailyVersion_ = iDailyVersion.load();
    ReadDatabaseVersions(&built->mainVersion_, &built->dailyVersion_);
    return static_cast<int32_t>(signatures);
  });
}

void SwapInEngine(BuiltEngine* built) {
  cl_engine* replaced = pEngine.load();
  PublishEngine(built->engine_);
  iMainVersion.store(built->mainVersion_);
  iDailyVersion.store(built->dailyVersion_);
  built->engine_ = replaced;
}

void ReleaseEngine() {
  std::lock_guard lock(EngineLock);
  ReleaseEngineLocked();
}

uint64_t EngineGeneration() { return gGeneration.load(); }

bool FollowMaxSizeForScanning() {
  if (gClam.engine_set_num == nullptr || gClam.engine_get_num == nullptr) return false;
  {
    std::shared_lock lock(EngineLock);
    const cl_engine* engine = pEngine.load();
    if (engine == nullptr ||
        (LimitOf(engine, CL_ENGINE_MAX_FILESIZE) == WantedLimit(CL_ENGINE_MAX_FILESIZE) &&
         LimitOf(engine, CL_ENGINE_MAX_SCANSIZE) == WantedLimit(CL_ENGINE_MAX_SCANSIZE))) {
      return false;
    }
  }
  // Changed while no scan is inside the engine.
  std::lock_guard lock(EngineLock);
  cl_engine* engine = pEngine.load();
  if (engine == nullptr) return false;
  SetSizeLimits(engine);
  DebugMsg(
      "WorkingThread: the engine's limits follow MaxSizeForScanning %lu: file size %lld, scan "
      "size %lld (0: none)",
      static_cast<unsigned long>(CurrentSettings()->MaxSizeForScanning),
      LimitOf(engine, CL_ENGINE_MAX_FILESIZE), LimitOf(engine, CL_ENGINE_MAX_SCANSIZE));
  return true;
}

void ReleaseFaultedEngine(uint64_t generation) {
  std::lock_guard lock(EngineLock);
  if (gGeneration.load() == generation) ReleaseEngineLocked();
}

void ReadDatabaseVersions(int32_t* mainVersion, int32_t* dailyVersion) {
  const std::string folder = CurrentSettings()->ClamAVDBDirectory;
  ReadOneVersion(folder, "main", mainVersion);
  ReadOneVersion(folder, "daily", dailyVersion);
}

bool IsDatabaseLocked() {
  return FileExistsPlain(CurrentSettings()->ClamAVDBDirectory + "/.dbLock");
}

int32_t CheckDatabaseChangesAndReload(bool filesChanged) {
  return CheckDatabaseChanges(filesChanged, &LoadDatabase);
}

int ClamScanFile(const char* path, const char** virusName, unsigned long* scanned,
                 const cl_engine* engine) {
  if (gClam.scanfile == nullptr) return kMissingEntryPoint;
  cl_scan_options options = LibraryScanOptions();
  *virusName = nullptr;
  unsigned long blocks = 0;
  ScanObservation observed;
  observed.fileSizeLimit = LimitOf(engine, CL_ENGINE_MAX_FILESIZE);
  const auto start = std::chrono::steady_clock::now();
  cl_error_t result =
      gClam.scanfile_callback != nullptr
          ? gClam.scanfile_callback(path, virusName, &blocks, engine, &options, &observed)
          : gClam.scanfile(path, virusName, &blocks, engine, &options);
  *scanned += blocks;
  if (result == CL_VIRUS && *virusName == nullptr &&
      LargerThanTheFileSizeLimit(path, observed.fileSizeLimit)) {
    // How the engine refuses a file beyond the size limit when asked to alert: unnamed.
    *virusName = kFileSizeAlert;
  }
  if (result == CL_CLEAN && observed.bLayerCut) {
    *virusName = kFileSizeAlert;
    return kScanLimitsExceeded;
  }
  if (result == CL_VIRUS && IsLimitAlert(*virusName)) {
    // A limit alert alone: the scan stopped before the end of the content. A scan the time
    // limit stopped stays an engine error; every other limit is a scan of its own kind.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const uint32_t limit = ScanTimeLimitMilliseconds(CurrentSettings()->MaxScanTime);
    const bool timedOut = std::strcmp(*virusName, kScanTimeAlert) == 0 ||
                          (limit > 0 && elapsed.count() >= static_cast<long long>(limit));
    if (!timedOut) return kScanLimitsExceeded;
    *virusName = nullptr;
    return -CL_ETIMEOUT;
  }
  if (result == CL_CLEAN) return kScanClean;
  if (result == CL_VIRUS) return kScanVirus;
  return -static_cast<int>(result);
}

std::string ClamErrorText(int code) {
  // -1 is the check's own result for an exception; negated, it would read as the
  // library's "virus found".
  if (code == -1) return "exception during the database check";
  if (code == kSelfTestFailed) return "the engine did not detect the test file";
  if (gClam.strerror_ == nullptr) return "unknown error";
  const char* text = gClam.strerror_(static_cast<cl_error_t>(code < 0 ? -code : code));
  return text ? text : "unknown error";
}

std::string ClamVersionText() {
  if (gClam.retver == nullptr) return "unknown";
  const char* text = gClam.retver();
  return text ? text : "unknown";
}

void ClamEngineFree(cl_engine* engine) {
  if (engine != nullptr && gClam.engine_free != nullptr) gClam.engine_free(engine);
}

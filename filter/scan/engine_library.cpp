#include "filter/scan/engine_library.h"

#include <clamav.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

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
std::mutex* EngineLock = nullptr;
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
  decltype(&cl_engine_set_str) engine_set_str = nullptr;
  decltype(&cl_retver) retver = nullptr;
  decltype(&cl_scanfile) scanfile = nullptr;
  decltype(&cl_init) init = nullptr;
  decltype(&cl_set_clcb_msg) set_clcb_msg = nullptr;
};
EntryPoints gClam;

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

// The scan limits are settings of each engine, made before it is compiled.
void ApplyScanLimits(cl_engine* engine) {
  if (gClam.engine_set_num == nullptr) return;
  for (const EngineLimit& limit : kEngineLimits) {
    gClam.engine_set_num(engine, limit.field, limit.value);
  }
}

// cl_loaddbdir's role: a new engine with its limits and temporary folder, loaded
// with the database folder. 0 and *engine set, or a negative code and no engine.
int ClamLoadDbDir(const char* folder, cl_engine** engine, unsigned int* signatures) {
  *engine = nullptr;
  if (gClam.engine_new == nullptr || gClam.load == nullptr) return kMissingEntryPoint;
  cl_engine* created = gClam.engine_new();
  if (created == nullptr) return -CL_EMEM;
  ApplyScanLimits(created);
  ApplyTemporaryDirectory(created);
  cl_error_t result = gClam.load(folder, created, signatures, CL_DB_STDOPT);
  if (result != CL_SUCCESS) {
    ClamEngineFree(created);
    return -result;
  }
  *engine = created;
  return 0;
}

// cl_build's role: compiles the engine (exactly once per engine).
int ClamBuild(cl_engine* engine) {
  if (gClam.engine_compile == nullptr) return kMissingEntryPoint;
  cl_error_t result = gClam.engine_compile(engine);
  return result == CL_SUCCESS ? 0 : -result;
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
  cl_engine* engine = pEngine.exchange(nullptr);
  if (engine != nullptr) ClamEngineFree(engine);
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
  Resolve(&gClam.engine_set_str, "cl_engine_set_str");
  Resolve(&gClam.retver, "cl_retver");
  Resolve(&gClam.scanfile, "cl_scanfile");
  Resolve(&gClam.init, "cl_init");
  Resolve(&gClam.set_clcb_msg, "cl_set_clcb_msg");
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
  if (pEngine.load() != nullptr) {
    std::lock_guard lock(*EngineLock);
    ReleaseEngineLocked();
  }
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
  cl_engine* engine = nullptr;
  const std::string folder = CurrentSettings()->ClamAVDBDirectory;
  int result = ClamLoadDbDir(folder.c_str(), &engine, &signatures);
  if (result != 0) {
    DebugMsg("LoadDatabase: ClamAV cl_loaddbdir: %s", ClamErrorText(result).c_str());
    return result;
  }
  result = ClamBuild(engine);
  if (result != 0) {
    DebugMsg("LoadDatabase: ClamAV cl_build: %s", ClamErrorText(result).c_str());
    ClamEngineFree(engine);
    return result;
  }
  // Published only once compiled: an uncompiled engine answers "clean" to everything.
  pEngine.store(engine);
  int32_t mainVersion = iMainVersion.load();
  int32_t dailyVersion = iDailyVersion.load();
  ReadDatabaseVersions(&mainVersion, &dailyVersion);
  iMainVersion.store(mainVersion);
  iDailyVersion.store(dailyVersion);
  return static_cast<int32_t>(signatures);
}

void ReadDatabaseVersions(int32_t* mainVersion, int32_t* dailyVersion) {
  const std::string folder = CurrentSettings()->ClamAVDBDirectory;
  ReadOneVersion(folder, "main", mainVersion);
  ReadOneVersion(folder, "daily", dailyVersion);
}

bool IsDatabaseLocked() {
  return FileExistsPlain(CurrentSettings()->ClamAVDBDirectory + "/.dbLock");
}

int32_t CheckDatabaseChangesAndReload() {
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
        if (pEngine.load() != nullptr && mainVersion == iMainVersion.load() &&
            dailyVersion == iDailyVersion.load()) {
          if (DebugOn()) DebugMsg("CheckDatabaseChangesAndReload: database version identical");
          result = 0;
          return;
        }
        if (DebugOn()) DebugMsg("CheckDatabaseChangesAndReload: database version different");
        result = LoadDatabase();
      },
      "CheckDatabaseChangesAndReload: error exception ", [&] { result = -1; });
  return result;
}

int ClamScanFile(const char* path, const char** virusName, unsigned long* scanned,
                 const cl_engine* engine) {
  if (gClam.scanfile == nullptr) return kMissingEntryPoint;
  cl_scan_options options = LibraryScanOptions();
  *virusName = nullptr;
  unsigned long blocks = 0;
  cl_error_t result = gClam.scanfile(path, virusName, &blocks, engine, &options);
  *scanned += blocks;
  if (result == CL_CLEAN) return kScanClean;
  if (result == CL_VIRUS) return kScanVirus;
  return -static_cast<int>(result);
}

std::string ClamErrorText(int code) {
  // -1 is the check's own result for an exception; negated, it would read as the
  // library's "virus found".
  if (code == -1) return "exception during the database check";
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

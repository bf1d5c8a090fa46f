// The in-process engine: the engine library loaded at run time, the compiled
// signature engine built from the database folder, and the state that the scanning
// request threads and the working thread share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "filter/scan/engine_lock.h"

struct cl_engine;

// Scan with the in-process engine library rather than the command-line scanner;
// read once at start-up.
extern std::atomic<bool> UseClamAVLibrary;

// The loaded engine library (dlopen handle); null when loading failed.
extern void* hClamAVLibrary;
// The compiled signature engine; null while none exists. Read without EngineLock
// only to refuse early; used only while EngineLock is held, shared by scans, and
// changed only while it is held exclusively.
extern std::atomic<cl_engine*> pEngine;
// Versions of the main and daily database the engine was built from.
extern std::atomic<int32_t> iMainVersion;
extern std::atomic<int32_t> iDailyVersion;
// Set while the working thread loads or reloads the database; scans refuse then.
extern std::atomic<bool> bEngineReload;

// Loads the engine library and resolves its entry points; true when the library
// was loaded (even with entry points missing).
bool LoadClamAVLibrary();
// Releases the engine, then the library; false only when the system refused.
bool UnloadClamAVLibrary();
// With EngineLock held exclusively: replaces the engine by one built from
// ClamAVDBDirectory (the engine in use is released first, so a failed load leaves
// none). The number of signatures loaded, or a negative error code.
int32_t LoadDatabase();
// The versions of the installed main and daily database; an unreadable header
// leaves its value untouched.
void ReadDatabaseVersions(int32_t* mainVersion, int32_t* dailyVersion);
// True while the database folder holds ".dbLock".
bool IsDatabaseLocked();
// With EngineLock held exclusively and bEngineReload set: reloads when no engine
// exists, an installed version differs or filesChanged (the working thread saw the
// database files change). LoadDatabase's result, 0 when nothing was loaded, -1 when an
// exception occurred.
int32_t CheckDatabaseChangesAndReload(bool filesChanged = false);

// An engine built beside the one in use, not yet used by any scan; released with its
// holder unless it was swapped in.
class BuiltEngine {
 public:
  BuiltEngine() = default;
  BuiltEngine(const BuiltEngine&) = delete;
  BuiltEngine& operator=(const BuiltEngine&) = delete;
  ~BuiltEngine();

 private:
  friend int32_t CheckDatabaseChangesAndBuild(BuiltEngine* built, bool filesChanged);
  friend void SwapInEngine(BuiltEngine* built);
  cl_engine* engine_ = nullptr;
  int32_t mainVersion_ = 0;
  int32_t dailyVersion_ = 0;
};
// The same check without EngineLock, while scans go on with the engine in use: when a
// reload is due, builds the new engine into *built. Its results are those of
// CheckDatabaseChangesAndReload; after a failure the engine in use stays.
int32_t CheckDatabaseChangesAndBuild(BuiltEngine* built, bool filesChanged = false);
// With EngineLock held exclusively: the built engine becomes the one in use, with its
// versions; *built holds the replaced one from then on, to be released once the lock
// is left.
void SwapInEngine(BuiltEngine* built);

// Releases the engine in use, if any, once the scans on it have left (takes EngineLock
// exclusively).
void ReleaseEngine();

// The generation of the engine in use: it changes whenever another engine is put in
// place (or none). Read with EngineLock held.
uint64_t EngineGeneration();
// A scan faulted inside the engine of the given generation: releases that engine once
// every other scan on it has left (takes EngineLock exclusively; the caller must not
// hold it). Nothing happens when another engine has replaced it meanwhile.
void ReleaseFaultedEngine(uint64_t generation);

// Gives the engine in use the size limits that MaxSizeForScanning asks for, once a
// configuration reload changed it (a new engine gets them when it is built): takes
// EngineLock exclusively only then. True when the limits were changed (logged).
bool FollowMaxSizeForScanning();

// The library's calls in the forms the filter uses; a missing entry point acts as a
// failed call. Error codes are negative.
inline constexpr int kScanClean = 0;
inline constexpr int kScanVirus = 1;
inline constexpr int kScanLimitsExceeded = 2;
// Scans path with the standard options: kScanClean, kScanVirus (*virusName points
// into the engine), kScanLimitsExceeded when no virus was found and the scan stopped at
// a limit other than the time limit, or a layer inside the file (an archive member, a
// decompressed stream) reached the file size limit, at which the engine cuts it
// (*virusName is the limit's alert), or a negative error code, -CL_ETIMEOUT for a scan
// stopped by the engine's time limit. *scanned gets the 4096-byte blocks.
int ClamScanFile(const char* path, const char** virusName, unsigned long* scanned,
                 const cl_engine* engine);
// The library's text for an error code (negated or not); -1, the check's result for an
// exception, and kSelfTestFailed have texts of their own.
std::string ClamErrorText(int code);
// The result of a load whose engine did not find the test file: the engine is not used.
inline constexpr int kSelfTestFailed = -1000;
// The library's version text ("unknown" when it cannot be asked).
std::string ClamVersionText();
// Releases an engine.
void ClamEngineFree(cl_engine* engine);

// The engine library's file name, as the build found it.
const char* ClamAVLibraryName();
// The library search list kept in place of PATH (folders separated by ':').
std::string LibrarySearchList();

// The in-process engine: the engine library loaded at run time, the compiled
// signature engine built from the database folder, and the state that the scanning
// request threads and the working thread share.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct cl_engine;

// Scan with the in-process engine library rather than the command-line scanner;
// read once at start-up.
extern std::atomic<bool> UseClamAVLibrary;
// Held around every in-process scan, database load and engine release. Created by
// start-up, deleted by shutdown once the working thread has ended.
extern std::mutex* EngineLock;

// The loaded engine library (dlopen handle); null when loading failed.
extern void* hClamAVLibrary;
// The compiled signature engine; null while none exists. Read without EngineLock
// only to refuse early; used only under EngineLock.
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
// With EngineLock held: replaces the engine by one built from ClamAVDBDirectory.
// The number of signatures loaded, or the library's error code negated.
int32_t LoadDatabase();
// The versions of the installed main and daily database; an unreadable header
// leaves its value untouched.
void ReadDatabaseVersions(int32_t* mainVersion, int32_t* dailyVersion);
// True while the database folder holds ".dbLock".
bool IsDatabaseLocked();
// With EngineLock held and bEngineReload set: reloads when no engine exists or an
// installed version differs. LoadDatabase's result, 0 when nothing was loaded, -1
// when an exception occurred.
int32_t CheckDatabaseChangesAndReload();

// The library's calls in the forms the filter uses; a missing entry point acts as a
// failed call. Error codes are negative.
inline constexpr int kScanClean = 0;
inline constexpr int kScanVirus = 1;
// Scans path with the standard options: kScanClean, kScanVirus (*virusName points
// into the engine) or a negative error code. *scanned gets the 4096-byte blocks.
int ClamScanFile(const char* path, const char** virusName, unsigned long* scanned,
                 const cl_engine* engine);
// The library's text for an error code (negated or not); -1, the check's result for an
// exception, has a text of its own.
std::string ClamErrorText(int code);
// The library's version text ("unknown" when it cannot be asked).
std::string ClamVersionText();
// Releases an engine.
void ClamEngineFree(cl_engine* engine);

// The engine library's file name, as the build found it.
const char* ClamAVLibraryName();
// The library search list kept in place of PATH (folders separated by ':').
std::string LibrarySearchList();

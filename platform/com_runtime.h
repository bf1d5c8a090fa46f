// The COM run time: apartments per thread and class activation through the
// registry (HKLM\SOFTWARE\Classes).
#pragma once

#include <cstdint>

#include "platform/com_types.h"
#include "platform/export.h"

// Enters the single-threaded apartment: S_OK the first time on a thread, S_FALSE
// when it is already in it (each success needs one CoUninitialize), and
// RPC_E_CHANGED_MODE on a thread in the multi-threaded apartment.
PLATFORM_API HRESULT CoInitialize(void* pvReserved);
// As CoInitialize, for either apartment (COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED).
PLATFORM_API HRESULT CoInitializeEx(void* pvReserved, uint32_t dwCoInit);
// Ends one successful initialisation; the thread leaves its apartment with the last.
PLATFORM_API void CoUninitialize();
// Whether the calling thread is in an apartment.
PLATFORM_API bool CoIsInitialized();

// Reads HKLM\SOFTWARE\Classes\<ProgID>\CLSID. CO_E_CLASSSTRING when the ProgID is
// not registered or its class text is not a GUID.
PLATFORM_API HRESULT CLSIDFromProgID(const char* szProgID, CLSID* pclsid);

// Loads the module named by HKLM\SOFTWARE\Classes\CLSID\{clsid}\InprocServer32 and
// asks its class factory for the object. CO_E_NOTINITIALIZED outside an apartment,
// REGDB_E_CLASSNOTREG when the class has no in-process server (or the context
// excludes one), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when the module does not
// load, CO_E_ERRORINDLL when it exports no DllGetClassObject. Loaded modules stay
// loaded for the life of the process.
PLATFORM_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, uint32_t dwClsContext,
                                      REFIID riid, void** ppv);

// Puts an object into its running state; every object here runs once created.
PLATFORM_API HRESULT OleRun(IUnknown* pUnknown);

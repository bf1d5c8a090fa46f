/*
 * Keeps each thread's apartment kind and a count of its initialisations in thread-local state, so
 * no lock is needed and one thread's calls do not affect another's.
 */
#include "platform/com_runtime.h"

namespace {

enum class Apartment { None, SingleThreaded, MultiThreaded };

struct ThreadApartment {
  Apartment kind = Apartment::None;
  uint32_t dwCount = 0;
};

thread_local ThreadApartment tApartment;

}  // namespace

HRESULT CoInitializeEx(void*, uint32_t dwCoInit) {
  const Apartment wanted = (dwCoInit & COINIT_APARTMENTTHREADED) != 0 ? Apartment::SingleThreaded
                                                                       : Apartment::MultiThreaded;
  if (tApartment.kind == Apartment::None) {
    tApartment.kind = wanted;
    tApartment.dwCount = 1;
    return S_OK;
  }
  // The count is left alone here, so a refused call must not be paired with CoUninitialize.
  if (tApartment.kind != wanted) return RPC_E_CHANGED_MODE;
  ++tApartment.dwCount;
  return S_FALSE;
}

HRESULT CoInitialize(void* pvReserved) {
  return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
  if (tApartment.dwCount == 0) return;
  // From a count of 2, the first call leaves 1 and the second frees the thread to enter either
  // kind.
  if (--tApartment.dwCount == 0) tApartment.kind = Apartment::None;
}

bool CoIsInitialized() { return tApartment.kind != Apartment::None; }

HRESULT OleRun(IUnknown* pUnknown) { return pUnknown == nullptr ? E_INVALIDARG : S_OK; }

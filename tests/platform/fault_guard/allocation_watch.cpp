#include "tests/platform/fault_guard/allocation_watch.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace allocation_watch {

bool Available() { return false; }
void Start() {}
size_t Stop() { return 0; }
void FaultInsideTheAllocator() {}

}  // namespace allocation_watch

#else

#include <cerrno>

namespace allocation_watch {
namespace {

// The allocator reads these: initial-exec, so that reading them never allocates.
__attribute__((tls_model("initial-exec"))) thread_local bool tWatching = false;
__attribute__((tls_model("initial-exec"))) thread_local size_t tCalls = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool tFaultNext = false;

int* volatile gNull = nullptr;
void* volatile gAllocated = nullptr;

}  // namespace

// Called on entering each allocator function.
void Enter() {
  if (tFaultNext) {
    tFaultNext = false;
    *gNull = 1;
  }
  if (tWatching) ++tCalls;
}

}  // namespace allocation_watch

// The program's allocator, declared here as the C functions they are: without the
// C library headers' "throws nothing", so that a fault inside them unwinds to the caller.
// Each forwards to the C library's own under its internal name; every allocation of the
// program, the C library's and the C++ runtime's included, comes through here.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* pointer);

// Not inlined into FaultInsideTheAllocator, so that its fault is inside malloc.
__attribute__((noinline)) void* malloc(size_t size) {
  allocation_watch::Enter();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  allocation_watch::Enter();
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  allocation_watch::Enter();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  allocation_watch::Enter();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  allocation_watch::Enter();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  allocation_watch::Enter();
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *result = memory;
  return 0;
}

void* valloc(size_t size) {
  allocation_watch::Enter();
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  allocation_watch::Enter();
  return __libc_pvalloc(size);
}

void free(void* pointer) {
  allocation_watch::Enter();
  __libc_free(pointer);
}
}

namespace allocation_watch {

bool Available() { return true; }

void Start() {
  tCalls = 0;
  tWatching = true;
}

size_t Stop() {
  tWatching = false;
  return tCalls;
}

void FaultInsideTheAllocator() {
  tFaultNext = true;
  gAllocated = malloc(32);
}

}  // namespace allocation_watch

#endif

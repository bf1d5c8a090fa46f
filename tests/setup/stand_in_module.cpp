// A stand-in for the filter module's self-registration entry points. Each call
// appends its name to the file $STAND_IN_CALLS and returns $STAND_IN_RESULT (0 when
// unset); the result "throw" throws instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

int Answer(const char* name) {
  if (const char* log = std::getenv("STAND_IN_CALLS")) {
    if (std::FILE* file = std::fopen(log, "a")) {
      std::fprintf(file, "%s\n", name);
      std::fclose(file);
    }
  }
  const char* result = std::getenv("STAND_IN_RESULT");
  if (result == nullptr) return 0;
  if (std::strcmp(result, "throw") == 0) throw std::runtime_error("stand-in failure");
  return std::atoi(result);
}

}  // namespace

#if HAS_REGISTER
extern "C" __attribute__((visibility("default"))) int DllRegisterServer() {
  return Answer("DllRegisterServer");
}
#endif

#if HAS_UNREGISTER
extern "C" __attribute__((visibility("default"))) int DllUnregisterServer() {
  return Answer("DllUnregisterServer");
}
#endif

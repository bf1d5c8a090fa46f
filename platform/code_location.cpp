/*
 * Turns a code address into a module, a function name and offsets within both. LocateCode asks the
 * dynamic linker for the module, then takes the name from libunwind and falls back to the linker's
 * nearest exported symbol. Whatever cannot be found stays at its default.
 */
#include "platform/code_location.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace platform {
namespace {

// readlink adds no terminator, so the string is built from the returned length; a failure gives an
// empty string.
std::string MainProgramPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The function's name from the object's full symbol table (hidden and static functions
// included, which dladdr cannot see): a cursor at this frame, pointed at the address.
std::string FunctionName(uintptr_t address, uintptr_t* offset) {
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0) return {};
  // The flag makes libunwind take the address as it is; LocateCode has already stepped a return
  // address back.
  if (unw_init_local2(&cursor, &context, UNW_INIT_SIGNAL_FRAME) != 0) return {};
  if (unw_set_reg(&cursor, UNW_REG_IP, address) != 0) return {};
  char name[1024];
  unw_word_t nameOffset = 0;
  if (unw_get_proc_name(&cursor, name, sizeof name, &nameOffset) != 0) return {};
  *offset = nameOffset;
  return Demangle(name);
}

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // A name that does not demangle, such as a plain C function's, is returned unchanged.
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

CodeLocation LocateCode(uintptr_t address, bool returnAddress) {
  CodeLocation location;
  // A return address points past the call, which may be the function's last instruction, so the
  // byte before it is looked up.
  const uintptr_t named = returnAddress && address > 0 ? address - 1 : address;
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(named), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0) {
    return location;
  }
  // The main program has an empty name in the link map, so its path comes from /proc.
  location.module = map && map->l_name[0] == '\0' ? MainProgramPath() : std::string();
  if (location.module.empty() && info.dli_fname) location.module = info.dli_fname;
  location.moduleOffset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
  location.function = FunctionName(named, &location.functionOffset);
  if (location.function.empty() && info.dli_sname) {
    location.function = Demangle(info.dli_sname);
    location.functionOffset = named - reinterpret_cast<uintptr_t>(info.dli_saddr);
  }
  // Undoes the step back: for return address 0x1050 in a function at 0x1000, 0x4f becomes 0x50.
  if (!location.function.empty() && named != address) location.functionOffset += 1;
  return location;
}

}  // namespace platform

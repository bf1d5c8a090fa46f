// Where a code address lies: module, offset in it and function, for the fault texts.
// Internal to libplatform.so.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct CodeLocation {
  std::string module;          // path of the loaded object; empty when none holds the address
  uintptr_t moduleOffset = 0;  // address minus the object's load base
  std::string function;        // demangled; empty when the symbol tables do not name it
  uintptr_t functionOffset = 0;
};

// returnAddress: the address is where a call returns to, so the call itself (one byte
// earlier) is what gets named; the faulting instruction is named as it is.
CodeLocation LocateCode(uintptr_t address, bool returnAddress);

// The readable form of a mangled C++ name; the name itself when it is not one.
std::string Demangle(const char* name);

}  // namespace platform

/*
 * Holds a shared library open for the object's life; an entry point taken from it must not be
 * called afterwards.
 */
#include "setup/filter_module.h"

#include <dlfcn.h>

CFilterModule::CFilterModule(const std::string& path)
    : hModule(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

CFilterModule::~CFilterModule() {
  if (hModule != nullptr) dlclose(hModule);
}

RegistrationEntry CFilterModule::Entry(const char* name) const {
  if (hModule == nullptr) return nullptr;
  return reinterpret_cast<RegistrationEntry>(dlsym(hModule, name));
}

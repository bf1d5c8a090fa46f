// regsvr32 [/u] [/s] MODULE: loads MODULE and calls its DllRegisterServer (or, with
// /u, DllUnregisterServer). Says what happened in one line, unless /s; the exit
// code is 0 on success, 1 for bad usage, 3 when the module does not load, 4 when
// the entry point is missing and 5 when it reports a failure. /? or --help explains
// that.
#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com_types.h"

namespace {

// Scripts see these numbers and kHelp repeats them, so a change here needs the same change in the
// text.
constexpr int kExitSuccess = 0;
constexpr int kExitUsage = 1;
constexpr int kExitLoadFailed = 3;
constexpr int kExitEntryPointMissing = 4;
constexpr int kExitCallFailed = 5;

constexpr char kHelp[] = R"(Usage: regsvr32 [/u] [/s] MODULE
Loads the shared library MODULE and calls its self-registration entry point,
DllRegisterServer, or with /u DllUnregisterServer.

  /u         unregister: call DllUnregisterServer
  /s         silent: print nothing
  /?, --help show this text

A MODULE named without a "/" is the one in the current folder. regsvr32 says in
one line what happened. The registry file is $TORVANE_REGISTRY, or
/var/lib/torvane/registry.reg.

Exit status: 0 on success, 1 for wrong usage, 3 when the module does not load,
4 when it lacks the entry point, 5 when the entry point reports a failure.
)";

// Compares the whole argument, and main asks only when it is the sole one.
bool IsHelp(const char* arg) {
  return std::strcmp(arg, "/?") == 0 || std::strcmp(arg, "-?") == 0 ||
         std::strcmp(arg, "--help") == 0;
}

struct Options {
  bool bUninstall = false;
  bool bSilent = false;
  std::string szModule;
};

// The argument is folded to lower case, so letter must be given in lower case: "/U" and "-u" both
// match 'u'. The option must end after its letter, which keeps a path such as "/usr/lib/x.so" from
// being read as /u. Testing arg[1] before arg[2] keeps a lone "/" from being read past its end.
bool IsOption(const char* arg, char letter) {
  return (arg[0] == '/' || arg[0] == '-') && arg[1] != '\0' &&
         std::tolower(static_cast<unsigned char>(arg[1])) == letter && arg[2] == '\0';
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    if (IsOption(argv[i], 'u')) {
      options->bUninstall = true;
    } else if (IsOption(argv[i], 's')) {
      options->bSilent = true;
    } else if (options->szModule.empty() && argv[i][0] != '\0') {
      options->szModule = argv[i];
    } else {
      return false;
    }
  }
  return !options->szModule.empty();
}

// A module named without a folder is the one in the current folder, as on
// Windows; the loader's own search would look elsewhere.
std::string ModulePath(const std::string& szModule) {
  // dlopen searches the library paths for a name without a slash, so "filter.so" becomes
  // "./filter.so", while "lib/filter.so" stays as it is.
  return szModule.find('/') == std::string::npos ? "./" + szModule : szModule;
}

class Reporter {
 public:
  explicit Reporter(bool bSilent) : bSilent_(bSilent) {}
  // Hands the exit code back, so main can report and return in one statement; /s drops the line
  // but never the code.
  int Say(int iExit, const std::string& line) const {
    if (!bSilent_) std::fprintf(iExit == kExitSuccess ? stdout : stderr, "%s\n", line.c_str());
    return iExit;
  }

 private:
  bool bSilent_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && IsHelp(argv[1])) {
    std::fputs(kHelp, stdout);
    return kExitSuccess;
  }
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    // Printed without a Reporter, so wrong usage is reported even when /s was given.
    std::fprintf(stderr, "Usage: regsvr32 [/u] [/s] MODULE\n");
    return kExitUsage;
  }
  const Reporter reporter(options.bSilent);
  const std::string& module = options.szModule;
  const char* entryPoint = options.bUninstall ? "DllUnregisterServer" : "DllRegisterServer";

  // RTLD_NOW resolves the module's undefined functions here, so a missing one ends as a load
  // failure with exit code 3 and not in the middle of the registration call.
  void* handle = dlopen(ModulePath(module).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the pointer kept.
    const char* reason = dlerror();
    return reporter.Say(kExitLoadFailed, "The module \"" + module + "\" failed to load: " +
                                             (reason != nullptr ? reason : "unknown error"));
  }
  auto call = reinterpret_cast<PFN_DllRegisterServer>(dlsym(handle, entryPoint));
  if (call == nullptr) {
    dlclose(handle);
    return reporter.Say(kExitEntryPointMissing, "The module \"" + module +
                                                    "\" was loaded but the entry-point " +
                                                    entryPoint + " was not found.");
  }
  // Must come before dlclose, which may unmap the code that call points to; only the number is
  // used afterwards.
  const HRESULT result = call();
  dlclose(handle);
  // Anything but S_OK counts as a failure, even a success code such as S_FALSE.
  if (result != S_OK) {
    // "0x", eight digits and the NUL take 11 bytes; E_FAIL prints as 0x80004005.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(result));
    return reporter.Say(kExitCallFailed, "The module \"" + module +
                                             "\" was loaded but the call to " + entryPoint +
                                             " failed with error code " + code + ".");
  }
  return reporter.Say(kExitSuccess, std::string(entryPoint) + " in " + module + " succeeded.");
}

#include "commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/last_error.h"
#include "platform/registry_store.h"
#include "value_text.h"

namespace reg = platform::registry;

namespace {

constexpr const char* kNotFound =
    "The system was unable to find the specified registry key or value.";
constexpr const char* kSuccess = "The operation completed successfully.";

int Fail(const std::string& message) {
  std::cerr << "ERROR: " << message << '\n';
  return 1;
}

int Succeed() {
  std::cout << kSuccess << '\n';
  return 0;
}

// The outcome of a store call as reg reports it.
int Report(long result) {
  if (result == 0) return Succeed();
  if (result == ERROR_FILE_NOT_FOUND) return Fail(kNotFound);
  if (result == ERROR_ACCESS_DENIED)
    return Fail("Access is denied; cannot write " + reg::StorePath() + ".");
  return Fail(SystemMessageText(static_cast<uint32_t>(result)));
}

std::string FullName(const std::string& path) {
  return path.empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + path;
}

bool ReadFile(const std::string& path, std::string& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  if (!in || in.bad()) {
    error = "Cannot read " + path + ": " + std::strerror(errno ? errno : EIO) + ".";
    return false;
  }
  bytes = content.str();
  return true;
}

// The store as it is now, with a warning for each line that readers ignore.
reg::Hive LoadStoreWithWarnings() {
  const std::string path = reg::StorePath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  reg::ParseResult parsed = reg::ParseRegFile(content.str());
  for (const reg::ParseError& error : parsed.errors) {
    std::cerr << "WARNING: " << path << " line " << error.line << " ignored: " << error.message
              << '\n';
  }
  return std::move(parsed.hive);
}

void PrintValue(const reg::Value& value) {
  std::cout << "    " << (value.name.empty() ? "(Default)" : value.name) << "    "
            << TypeName(value.type) << "    " << DataText(value) << '\n';
}

// KEY of the command line, or an error line already written.
std::optional<std::string> KeyArgument(const Arguments& args, int& status) {
  std::string error;
  auto path = ParseKeyName(args.positional[0], error);
  if (!path) status = Fail(error);
  return path;
}

std::string ValueLabel(const std::string& name) {
  return name.empty() ? "The default value" : "Value \"" + name + "\"";
}

}  // namespace

int RunQuery(const Arguments& args) {
  int status = 1;
  auto path = KeyArgument(args, status);
  if (!path) return status;
  const reg::Hive hive = LoadStoreWithWarnings();
  const reg::Key* key = reg::FindKey(hive, *path);
  if (!path->empty() && key == nullptr) return Fail(kNotFound);
  const std::string name = FullName(key ? key->path : "");
  if (args.szValueName) {
    const reg::Value* found = nullptr;
    if (key != nullptr) {
      for (const reg::Value& value : key->values) {
        if (reg::NamesEqual(value.name, *args.szValueName)) found = &value;
      }
    }
    if (found == nullptr) return Fail(kNotFound);
    std::cout << '\n' << name << '\n';
    PrintValue(*found);
    std::cout << '\n';
    return 0;
  }
  std::cout << '\n' << name << '\n';
  if (key) {
    for (const reg::Value& value : key->values) PrintValue(value);
  }
  std::cout << '\n';
  for (const std::string& subkey : reg::SubKeyNames(hive, *path)) {
    std::cout << name << '\\' << subkey << '\n';
  }
  return 0;
}

int RunAdd(const Arguments& args) {
  int status = 1;
  auto path = KeyArgument(args, status);
  if (!path) return status;
  if (path->empty()) return Fail("Name a key below HKLM; HKLM itself takes no values.");
  if (!args.szValueName) {
    if (args.szType || args.szData) return Fail("/t and /d need /v NAME or /ve.");
    return Report(reg::CreateKey(*path));
  }
  const std::string typeName = args.szType.value_or("REG_SZ");
  const auto type = TypeFromName(typeName);
  const std::string data = args.szData.value_or("");
  reg::Value value;
  if (type == reg::REG_SZ) {
    value = reg::Value::Text(*args.szValueName, data);
  } else if (type == reg::REG_DWORD) {
    auto number = ParseDwordText(data.empty() ? "0" : data);
    if (!number) {
      return Fail("Invalid REG_DWORD data \"" + data +
                  "\"; give a decimal or 0x hexadecimal number from 0 to 4294967295.");
    }
    value = reg::Value::Dword(*args.szValueName, *number);
  } else {
    return Fail("Unsupported type \"" + typeName + "\"; use REG_SZ or REG_DWORD.");
  }
  if (args.bForce) return Report(reg::SetValue(*path, value));
  long result = reg::AddValue(*path, value);
  if (result == ERROR_ALREADY_EXISTS) {
    return Fail(ValueLabel(*args.szValueName) + " exists; add /f to overwrite it.");
  }
  return Report(result);
}

int RunDelete(const Arguments& args) {
  int status = 1;
  auto path = KeyArgument(args, status);
  if (!path) return status;
  if (path->empty()) return Fail("HKEY_LOCAL_MACHINE itself cannot be deleted.");
  const bool bExists = args.szValueName ? reg::QueryValue(*path, *args.szValueName).has_value()
                                        : reg::KeyExists(*path);
  if (!bExists) return Fail(kNotFound);
  if (!args.bForce) return Fail("reg delete does not ask; add /f to delete.");
  return Report(args.szValueName ? reg::DeleteValue(*path, *args.szValueName)
                                 : reg::DeleteKeyTree(*path));
}

int RunImport(const Arguments& args) {
  const std::string& file = args.positional[0];
  std::string bytes;
  std::string error;
  if (!ReadFile(file, bytes, error)) return Fail(error);
  const reg::ParseResult parsed = reg::ParseRegFile(bytes);
  if (!parsed.errors.empty()) {
    const reg::ParseError& first = parsed.errors.front();
    std::string more;
    if (parsed.errors.size() > 1) {
      more = " (and " + std::to_string(parsed.errors.size() - 1) + " more bad lines)";
    }
    return Fail(file + " line " + std::to_string(first.line) + ": " + first.message + more +
                "; nothing was imported.");
  }
  return Report(reg::ImportHive(parsed));
}

int RunExport(const Arguments& args) {
  int status = 1;
  auto path = KeyArgument(args, status);
  if (!path) return status;
  const std::string& file = args.positional[1];
  const reg::Hive hive = reg::LoadHive();
  if (!path->empty() && reg::FindKey(hive, *path) == nullptr) return Fail(kNotFound);
  struct stat info;
  if (!args.bOverwrite && stat(file.c_str(), &info) == 0) {
    return Fail(file + " exists; add /y to overwrite it.");
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << reg::FormatRegFile(reg::SubTree(hive, *path));
  out.close();
  if (!out) return Fail("Cannot write " + file + ": " + std::strerror(errno ? errno : EIO) + ".");
  return Succeed();
}

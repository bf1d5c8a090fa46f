/*
 * Carries out the commands of reg against the registry store. Each command resolves its arguments,
 * checks what it can before changing anything, makes at most one changing store call and turns the
 * result into a message and an exit status. Query and export work on a hive loaded once, with
 * warnings for unreadable lines. Add, delete and import collect the store's bad lines before they
 * write and report them only after the write succeeded.
 */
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

// Returns the exit status as well as printing, so that a command can end with "return Fail(...)".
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
  // Names the store file, since access to that file is what a user has to change.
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
  // Copies the whole file at once. An empty file sets the fail bit on content, not on in, so it
  // counts as read and gives empty bytes.
  if (in) content << in.rdbuf();
  if (!in || in.bad()) {
    error = "Cannot read " + path + ": " + std::strerror(errno ? errno : EIO) + ".";
    return false;
  }
  bytes = content.str();
  return true;
}

// The store file as it is now; a missing file is an empty hive.
reg::ParseResult ParseStore() { return reg::ReadStore().parsed; }

// A warning for each line of the store that could not be parsed: readers ignore it,
// and a write leaves it out of the file it writes.
void WarnAboutBadLines(const std::vector<reg::ParseError>& errors, const char* fate) {
  // fate completes the sentence: "ignored" after a read, "dropped" after a write.
  for (const reg::ParseError& error : errors) {
    std::cerr << "WARNING: " << reg::StorePath() << " line " << error.line << " " << fate << ": "
              << error.message << '\n';
  }
}

reg::Hive LoadStoreWithWarnings() {
  reg::StoreRead read = reg::ReadStore();
  // ENOENT only means that no store exists yet, which reads as an empty hive without a warning.
  if (read.readError != 0 && read.readError != ENOENT) {
    std::cerr << "WARNING: cannot read " << read.path << ": " << std::strerror(read.readError)
              << '\n';
  }
  WarnAboutBadLines(read.parsed.errors, "ignored");
  // The hive is a member of a local, which a plain return would copy; hence the explicit move.
  return std::move(read.parsed.hive);
}

// The outcome of a write over a store that had badLines.
int ReportWrite(long result, const std::vector<reg::ParseError>& badLines) {
  // After a failed write no line has been dropped, so only the failure is reported.
  if (result == 0) WarnAboutBadLines(badLines, "dropped");
  return Report(result);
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
  // KeyArgument sets status when it fails; the commands return it only in that case.
  int status = 1;
  auto path = KeyArgument(args, status);
  if (!path) return status;
  const reg::Hive hive = LoadStoreWithWarnings();
  const reg::Key* key = reg::FindKey(hive, *path);
  // HKLM itself may have no key entry in the hive and can still be queried, so key can be null
  // below this line.
  if (!path->empty() && key == nullptr) return Fail(kNotFound);
  // Shows the key's path as the store spells it, which may differ in letter case from what was
  // typed.
  const std::string name = FullName(key ? key->path : "");
  // Tests whether a name was given, not whether it is empty: /ve gives an empty one. Subkeys are
  // not listed on this path.
  if (args.szValueName) {
    const reg::Value* found = key ? reg::FindValue(*key, *args.szValueName) : nullptr;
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
  // Read before the write, because the write leaves these lines out and they could not be listed
  // afterwards. The same order holds in RunDelete and RunImport.
  const std::vector<reg::ParseError> badLines = ParseStore().errors;
  if (!args.szValueName) {
    if (args.szType || args.szData) return Fail("/t and /d need /v NAME or /ve.");
    return ReportWrite(reg::CreateKey(*path), badLines);
  }
  const std::string typeName = args.szType.value_or("REG_SZ");
  const auto type = TypeFromName(typeName);
  const std::string data = args.szData.value_or("");
  reg::Value value;
  // type is nullopt for an unknown name, which equals neither constant and so ends in the
  // unsupported branch, along with known types that cannot be added.
  if (type == reg::REG_SZ) {
    value = reg::Value::Text(*args.szValueName, data);
  } else if (type == reg::REG_DWORD) {
    // Missing or empty data counts as 0.
    auto number = ParseDwordText(data.empty() ? "0" : data);
    if (!number) {
      return Fail("Invalid REG_DWORD data \"" + data +
                  "\"; give a decimal or 0x hexadecimal number from 0 to 4294967295.");
    }
    value = reg::Value::Dword(*args.szValueName, *number);
  } else {
    return Fail("Unsupported type \"" + typeName + "\"; use REG_SZ or REG_DWORD.");
  }
  if (args.bForce) return ReportWrite(reg::SetValue(*path, value), badLines);
  // The store call itself refuses an existing value, so no lookup is needed here before the write.
  long result = reg::AddValue(*path, value);
  if (result == ERROR_ALREADY_EXISTS) {
    return Fail(ValueLabel(*args.szValueName) + " exists; add /f to overwrite it.");
  }
  return ReportWrite(result, badLines);
}

int RunDelete(const Arguments& args) {
  int status = 1;
  auto path = KeyArgument(args, status);
  if (!path) return status;
  if (path->empty()) return Fail("HKEY_LOCAL_MACHINE itself cannot be deleted.");
  // Existence is checked before /f, so a missing key or value is reported as such even without the
  // switch. With a value name only that value is deleted, otherwise the key and all below it.
  const bool bExists = args.szValueName ? reg::QueryValue(*path, *args.szValueName).has_value()
                                        : reg::KeyExists(*path);
  if (!bExists) return Fail(kNotFound);
  if (!args.bForce) return Fail("reg delete does not ask; add /f to delete.");
  const std::vector<reg::ParseError> badLines = ParseStore().errors;
  return ReportWrite(
      args.szValueName ? reg::DeleteValue(*path, *args.szValueName) : reg::DeleteKeyTree(*path),
      badLines);
}

int RunImport(const Arguments& args) {
  const std::string& file = args.positional[0];
  std::string bytes;
  std::string error;
  if (!ReadFile(file, bytes, error)) return Fail(error);
  const reg::ParseResult parsed = reg::ParseRegFile(bytes);
  // One bad line stops the import before the store is touched. With three errors the message shows
  // the first and adds "(and 2 more bad lines)".
  if (!parsed.errors.empty()) {
    const reg::ParseError& first = parsed.errors.front();
    std::string more;
    if (parsed.errors.size() > 1) {
      more = " (and " + std::to_string(parsed.errors.size() - 1) + " more bad lines)";
    }
    return Fail(file + " line " + std::to_string(first.line) + ": " + first.message + more +
                "; nothing was imported.");
  }
  const std::vector<reg::ParseError> badLines = ParseStore().errors;
  return ReportWrite(reg::ImportHive(parsed), badLines);
}

int RunExport(const Arguments& args) {
  int status = 1;
  auto path = KeyArgument(args, status);
  if (!path) return status;
  const std::string& file = args.positional[1];
  const reg::Hive hive = LoadStoreWithWarnings();
  // An empty path passes even without a key entry, so HKLM can be exported from an empty store.
  if (!path->empty() && reg::FindKey(hive, *path) == nullptr) return Fail(kNotFound);
  struct stat info;
  // A successful stat means that the name is taken, by a file or anything else.
  if (!args.bOverwrite && stat(file.c_str(), &info) == 0) {
    return Fail(file + " exists; add /y to overwrite it.");
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << reg::FormatRegFile(reg::SubTree(hive, *path));
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the stream
  // state tested next.
  out.close();
  if (!out) return Fail("Cannot write " + file + ": " + std::strerror(errno ? errno : EIO) + ".");
  return Succeed();
}

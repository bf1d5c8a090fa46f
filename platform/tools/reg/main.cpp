// reg: queries and changes HKEY_LOCAL_MACHINE in the registry file, in the manner of
// reg.exe. It never asks a question, so that scripts can run it without a terminal.
#include <iostream>

#include "arguments.h"
#include "commands.h"

namespace {

// A raw string, so the backslash in HKLM\SUBKEY stands as typed. The text must not contain a
// closing parenthesis directly followed by a double quote, which would end it early.
constexpr const char* kUsage = R"(Usage: reg query  KEY [/v NAME | /ve]
  or:  reg add    KEY [/v NAME | /ve] [/t REG_SZ | REG_DWORD] [/d DATA] [/f]
  or:  reg delete KEY [/v NAME | /ve] [/f]
  or:  reg import FILE
  or:  reg export KEY FILE [/y]
Reads and changes HKEY_LOCAL_MACHINE in the registry file.

  KEY      HKLM\SUBKEY or HKEY_LOCAL_MACHINE\SUBKEY; key and value names ignore
           letter case
  /v NAME  the value NAME; /ve the key's default value
  /t TYPE  REG_SZ (the default) or REG_DWORD
  /d DATA  the data; a REG_DWORD is decimal or 0x hexadecimal (0 when left out)
  /f       add: overwrite an existing value; delete: delete
  /y       export: overwrite an existing FILE

reg never asks for confirmation. Where reg.exe would ask, reg refuses unless the
switch is given: add without /f does not overwrite an existing value, delete
without /f deletes nothing, export without /y does not overwrite a file.
"reg add KEY" alone creates the key. "reg delete KEY" deletes the key with all
below it. import reads a registry export file (UTF-8, or UTF-16LE with a byte-order
mark, as regedit writes); a file with a bad line imports nothing. export writes
UTF-8.

The registry file is $TORVANE_REGISTRY, or /var/lib/torvane/registry.reg. A line of
it that cannot be parsed is ignored, with a warning; a change leaves it out.
Exit status 0 on success; 1 on any error, with one line on standard error.
)";

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  std::string error = ParseArguments(argc, argv, args);
  // Tested before the error text, so a command line that asks for help prints the usage and exits
  // with 0 even when ParseArguments also found something wrong with it.
  if (args.bHelp) {
    std::cout << kUsage;
    return 0;
  }
  // Returns before any command is chosen, so a command line that was turned down neither reads nor
  // changes the registry file.
  if (!error.empty()) {
    std::cerr << "ERROR: " << error << '\n';
    return 1;
  }
  if (args.szCommand == "query") return RunQuery(args);
  if (args.szCommand == "add") return RunAdd(args);
  if (args.szCommand == "delete") return RunDelete(args);
  if (args.szCommand == "import") return RunImport(args);
  // Export is what remains after the four comparisons, which relies on ParseArguments returning an
  // error for an unknown command. A new command needs its own comparison above, or it would run as
  // an export.
  return RunExport(args);
}

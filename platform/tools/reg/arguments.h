// The command line of reg: a command, its positional arguments and its switches.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Arguments {
  std::string szCommand;                   // query, add, delete, import or export
  std::vector<std::string> positional;     // KEY and FILE
  std::optional<std::string> szValueName;  // /v NAME; empty for /ve, the default value
  std::optional<std::string> szType;       // /t
  std::optional<std::string> szData;       // /d
  bool bForce = false;                     // /f
  bool bOverwrite = false;                 // /y
  bool bHelp = false;                      // /?, -h or --help anywhere
};

// Fills args from argv; the error text, or empty when the command line is sound.
std::string ParseArguments(int argc, char** argv, Arguments& args);

// The path below HKEY_LOCAL_MACHINE named by "HKLM\..." or "HKEY_LOCAL_MACHINE\...";
// nullopt with error set for any other name.
std::optional<std::string> ParseKeyName(const std::string& text, std::string& error);

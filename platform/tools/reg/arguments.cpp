/*
 * Turns the command line of reg into an Arguments struct and key names into paths below
 * HKEY_LOCAL_MACHINE. A table holds what each command accepts, and the parser checks switches and
 * the number of positional arguments against it, so the commands can index positional without
 * checking. Errors come back as text for the caller to print; parsing stops at the first one, with
 * args partly filled.
 */
#include "arguments.h"

#include <array>
#include <string_view>

#include "platform/registry_store.h"

namespace reg = platform::registry;

namespace {

struct CommandRule {
  std::string_view name;
  size_t positionalCount;
  std::string_view switches;  // the switches it takes, each followed by a blank
  std::string_view argumentsText;
};

constexpr std::array<CommandRule, 5> kCommands = {{
    {"query", 1, "/v /ve ", "KEY"},
    {"add", 1, "/v /ve /t /d /f ", "KEY"},
    {"delete", 1, "/v /ve /f ", "KEY"},
    {"import", 1, "", "FILE"},
    {"export", 2, "/y ", "KEY FILE"},
}};

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 text, pass
// through.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool IsHelp(std::string_view arg) {
  return arg == "/?" || arg == "-?" || arg == "-h" || arg == "--help";
}

// "/v" for "/v", "-V" and the like; empty when arg is no switch of reg.
std::string SwitchName(std::string_view arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return {};
  std::string name = "/" + Lower(arg.substr(1));
  for (std::string_view known : {"/v", "/ve", "/t", "/d", "/f", "/y"}) {
    if (name == known) return name;
  }
  return {};
}

}  // namespace

std::string ParseArguments(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    // Help is looked for before anything else, so it wins over a missing command or a bad switch.
    if (IsHelp(argv[i])) args.bHelp = true;
  }
  if (args.bHelp) return {};
  if (argc < 2) return "Missing command; type \"reg /?\" for usage.";
  args.szCommand = Lower(argv[1]);
  const CommandRule* rule = nullptr;
  for (const CommandRule& each : kCommands) {
    if (each.name == args.szCommand) rule = &each;
  }
  if (rule == nullptr)
    return "Unknown command \"" + std::string(argv[1]) + "\"; type \"reg /?\" for usage.";

  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string name = SwitchName(arg);
    // By length, "/q" is refused as an unknown switch, while "/tmp" is kept as a positional
    // argument.
    if (name.empty()) {
      // Short texts that look like switches are mistakes; longer ones may be paths.
      if (arg.size() <= 3 && (arg[0] == '/' || arg[0] == '-')) {
        return "Unknown switch " + std::string(arg) + " for reg " + args.szCommand + ".";
      }
      args.positional.emplace_back(arg);
      continue;
    }
    // The blank is part of the search, so that "/v" cannot match the start of "/ve".
    if (rule->switches.find(name + " ") == std::string_view::npos) {
      return "reg " + args.szCommand + " does not take " + name + ".";
    }
    if (name == "/f") {
      args.bForce = true;
    } else if (name == "/y") {
      args.bOverwrite = true;
    } else if (name == "/ve") {
      // /v and /ve fill the same field, so either one after the other is refused. An empty string,
      // unlike nullopt, names the default value.
      if (args.szValueName) return "Give /v or /ve once.";
      args.szValueName = "";
    } else {
      if (i + 1 >= argc) return name + " needs an argument.";
      std::optional<std::string>& slot = name == "/v"   ? args.szValueName
                                         : name == "/t" ? args.szType
                                                        : args.szData;
      if (slot) return "Give " + name + " once" + (name == "/v" ? " (or /ve)." : ".");
      // Takes the next argument as it stands and steps past it, so "/d /f" stores the text "/f"
      // and does not set bForce.
      slot = argv[++i];
    }
  }
  if (args.positional.size() != rule->positionalCount) {
    return "reg " + args.szCommand + " needs " + std::string(rule->argumentsText) +
           "; type \"reg /?\" for usage.";
  }
  return {};
}

std::optional<std::string> ParseKeyName(const std::string& text, std::string& error) {
  std::string_view name = text;
  // Without a backslash find gives npos and root is the whole text. "HKLM\Software" splits into
  // "HKLM" and "\Software", whose leading backslash goes on to NormalizeKeyPath.
  std::string_view root = name.substr(0, name.find('\\'));
  if (reg::NamesEqual(root, "HKLM") || reg::NamesEqual(root, "HKEY_LOCAL_MACHINE")) {
    return reg::NormalizeKeyPath(name.substr(root.size()));
  }
  // Other genuine root keys get a message of their own, apart from that for a malformed name.
  for (std::string_view other : {"HKCU", "HKCR", "HKU", "HKCC", "HKEY_CURRENT_USER",
                                 "HKEY_CLASSES_ROOT", "HKEY_USERS", "HKEY_CURRENT_CONFIG"}) {
    if (reg::NamesEqual(root, other)) {
      error = "Only HKLM (HKEY_LOCAL_MACHINE) is kept here, not " + std::string(root) + ".";
      return std::nullopt;
    }
  }
  error = "Invalid key name \"" + text + "\"; expected HKLM\\... or HKEY_LOCAL_MACHINE\\....";
  return std::nullopt;
}

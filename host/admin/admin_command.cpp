/*
 * Turns the command line's administration options into an install or uninstall of an
 * administration generation, with a message and an exit code of 0 or 1. RunAdminCommand has the
 * whole argument list parsed before it acts, so a malformed command changes nothing. It then
 * passes one generation to Install or Uninstall, or goes through both known generations when an
 * uninstall names none. Successes and "not installed" notes go to out, failures to err.
 */
#include "host/admin/admin_command.h"

#include <optional>

#include "host/admin/admin_install.h"
#include "platform/last_error.h"

namespace admin {

namespace {

constexpr char kInstallOption[] = "--install-admin";
constexpr char kUninstallOption[] = "--uninstall-admin";

struct AdminCommand {
  bool bInstall = false;
  std::optional<int> generation;  // none: every installed one (uninstall only)
};

// The option's name, before an "=" if there is one.
std::string OptionName(const std::string& arg) { return arg.substr(0, arg.find('=')); }

bool IsAdminOption(const std::string& arg) {
  const std::string name = OptionName(arg);
  return name == kInstallOption || name == kUninstallOption;
}

// Accepts the exact text only and leaves *pGeneration untouched when it returns false.
bool ParseGeneration(const std::string& text, int* pGeneration) {
  if (text == "2000")
    *pGeneration = kGeneration2000;
  else if (text == "2004")
    *pGeneration = kGeneration2004;
  else
    return false;
  return true;
}

// The command, or nothing with the reason in *pError.
std::optional<AdminCommand> ParseCommand(const std::vector<std::string>& args,
                                         std::string* pError) {
  // args must not be empty; RunAdminCommand ensures that by calling IsAdminCommand first. An
  // administration option behind some other argument ends here.
  if (!IsAdminOption(args.front())) {
    *pError = kInstallOption + std::string(" and ") + kUninstallOption + " take no other options";
    return std::nullopt;
  }
  AdminCommand command;
  command.bInstall = OptionName(args.front()) == kInstallOption;
  const size_t eq = args.front().find('=');
  std::vector<std::string> values(args.begin() + 1, args.end());
  // A value behind "=" joins the separate arguments, so "--install-admin=2004" and
  // "--install-admin 2004" both give one value, "2004". "--uninstall-admin=" gives one empty
  // value, which ParseGeneration refuses; it does not count as "every generation".
  if (eq != std::string::npos) values.insert(values.begin(), args.front().substr(eq + 1));
  const std::string name = command.bInstall ? kInstallOption : kUninstallOption;
  if (values.size() > 1 || (command.bInstall && values.empty())) {
    *pError = command.bInstall ? "usage: webproxy --install-admin 2000|2004"
                               : "usage: webproxy --uninstall-admin [2000|2004]";
    return std::nullopt;
  }
  if (!values.empty()) {
    int generation = 0;
    if (!ParseGeneration(values.front(), &generation)) {
      *pError = "invalid value for " + name + ": \"" + values.front() + "\" (2000 or 2004)";
      return std::nullopt;
    }
    command.generation = generation;
  }
  return command;
}

int Install(int iGeneration, const std::string& szInstallDir, std::ostream& out,
            std::ostream& err) {
  const long error = InstallAdministration(iGeneration, szInstallDir);
  if (error == ERROR_MOD_NOT_FOUND) {
    err << "webproxy: cannot install the administration of generation " << iGeneration << ": "
        << kAdminModuleName << " is not in " << szInstallDir << "\n";
    return 1;
  }
  if (error != 0) {
    err << "webproxy: cannot install the administration of generation " << iGeneration << ": "
        << SystemMessageText(static_cast<uint32_t>(error)) << "\n";
    return 1;
  }
  out << "webproxy: administration of generation " << iGeneration << " installed\n";
  return 0;
}

int Uninstall(int iGeneration, std::ostream& out, std::ostream& err) {
  const long error = UninstallAdministration(iGeneration);
  // Nothing to remove counts as success, so uninstalling the same generation twice still exits
  // with 0.
  if (error == ERROR_FILE_NOT_FOUND) {
    out << "webproxy: administration of generation " << iGeneration << " is not installed\n";
    return 0;
  }
  if (error != 0) {
    err << "webproxy: cannot uninstall the administration of generation " << iGeneration << ": "
        << SystemMessageText(static_cast<uint32_t>(error)) << "\n";
    return 1;
  }
  out << "webproxy: administration of generation " << iGeneration << " uninstalled\n";
  return 0;
}

}  // namespace

// Looks at all arguments, not just the first, so that a misplaced option gets ParseCommand's error
// message.
bool IsAdminCommand(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (IsAdminOption(arg)) return true;
  }
  return false;
}

int RunAdminCommand(const std::vector<std::string>& args, const std::string& szInstallDir,
                    std::ostream& out, std::ostream& err) {
  std::string error;
  // error stays empty only when no argument is an administration option; each refusal in
  // ParseCommand fills it.
  const auto command = IsAdminCommand(args) ? ParseCommand(args, &error) : std::nullopt;
  if (!command) {
    err << "webproxy: " << (error.empty() ? "no administration command" : error) << "\n";
    return 1;
  }
  // generation holds a value here, because ParseCommand refuses an install without one.
  if (command->bInstall) return Install(*command->generation, szInstallDir, out, err);
  if (command->generation) return Uninstall(*command->generation, out, err);

  int iExit = 0;
  bool bAny = false;
  for (const int generation : {kGeneration2000, kGeneration2004}) {
    if (!IsAdministrationInstalled(generation)) continue;
    bAny = true;
    // A failure does not end the loop: the other generation is still tried, and the exit code
    // stays 1 even if that one succeeds.
    if (Uninstall(generation, out, err) != 0) iExit = 1;
  }
  if (!bAny) out << "webproxy: no administration is installed\n";
  return iExit;
}

}  // namespace admin

// The host's administration commands:
//   --install-admin 2000|2004     registers the administration class of a generation
//   --uninstall-admin [2000|2004] removes it (without a generation: every one installed)
// Both may be given as --option=VALUE too, and stand alone on the command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace admin {

// Whether the arguments ask for an administration command.
bool IsAdminCommand(const std::vector<std::string>& args);

// Runs the command with the administration server module of szInstallDir. Says what
// it did in one line per generation on out, a failure on err; the exit code is 0 on
// success (also when there was nothing to remove), 1 otherwise.
int RunAdminCommand(const std::vector<std::string>& args, const std::string& szInstallDir,
                    std::ostream& out, std::ostream& err);

}  // namespace admin

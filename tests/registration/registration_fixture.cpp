/*
 * Points the registry at a file in the test's own folder, installs hosts into it, calls the
 * filter's entry points inside the test process and runs programs as children. The shared state is
 * the environment variable TORVANE_REGISTRY: the constructor sets it, two methods redirect it, and
 * children receive it through environ. A redirect stays in force for the calls that follow, so the
 * order of calls decides which store they work on.
 */
#include "tests/registration/registration_fixture.h"

#include <dlfcn.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "host/admin/admin_install.h"
#include "platform/com_types.h"
#include "platform/registry_store.h"

extern char** environ;

RegistrationTest::RegistrationTest() {
  setenv("TORVANE_REGISTRY", dir_.File("registry.reg").c_str(), 1);
}

void RegistrationTest::InstallHost(int iGeneration) {
  ASSERT_EQ(admin::InstallAdministration(iGeneration, kBinDir), 0);
}

// Each generation gets its own file, 2004 for example 2004.reg, so hosts of several generations do
// not share one store.
void RegistrationTest::InstallHostInOwnRegistry(int iGeneration) {
  setenv("TORVANE_REGISTRY", dir_.File(std::to_string(iGeneration) + ".reg").c_str(), 1);
  InstallHost(iGeneration);
}

int RegistrationTest::CallFilterEntry(const char* szEntryPoint) {
  void* module = dlopen((kBinDir + "/Torvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    ADD_FAILURE() << dlerror();
    return -1;
  }
  // A missing entry point gives -1 without a recorded failure, while a module that does not load
  // also fails the test.
  auto entry = reinterpret_cast<PFN_DllRegisterServer>(dlsym(module, szEntryPoint));
  const int result = entry != nullptr ? entry() : -1;
  dlclose(module);
  return result;
}

void RegistrationTest::MakeStoreUnwritable() {
  // The name leaves room for the lock file's suffix but not for the temporary
  // file that a write replaces the registry with.
  static int iCopies = 0;
  std::string name = std::to_string(++iCopies);
  // Pads the counter to 246 characters; with ".reg" the name has 250, which leaves five below the
  // usual limit of 255 bytes.
  name.resize(250 - 4, 'r');
  const std::string longName = dir_.File(name + ".reg");
  // The current store must already exist as a file, or the copy throws. It is copied before the
  // variable moves on to the long name.
  std::filesystem::copy_file(platform::registry::StorePath(), longName);
  setenv("TORVANE_REGISTRY", longName.c_str(), 1);
  ASSERT_NE(
      platform::registry::SetValue("SOFTWARE\\Probe", platform::registry::Value::Dword("x", 1)), 0)
      << "the store can still be written";
}

CommandResult RunProgram(const std::string& szProgram, const std::vector<std::string>& args) {
  CommandResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> argvText = {szProgram};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in argvText, which must stay unchanged until the spawn.
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, szProgram.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed before reading, or the read loop would wait forever
  // for the end of the output.
  close(fds[1]);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, got);
  close(fds[0]);
  if (spawned != 0) return result;
  int status = 0;
  // Waiting comes after the pipe is drained, because a child that fills the pipe would block and
  // not exit. A child ended by a signal leaves iExit at its initial value.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.iExit = WEXITSTATUS(status);
  return result;
}

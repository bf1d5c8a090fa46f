// A host's --check: its own effective values and problems, those of each filter module
// it would load (looked at without starting it: Torvane's TorvaneCheckConfiguration
// where the module has it), printed for the operator.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct HostCheck {
  // name, effective value, per part ("webproxy", then each filter module).
  struct Part {
    std::string szName;
    std::vector<std::pair<std::string, std::string>> values;
  };
  std::vector<Part> parts;
  std::vector<std::string> problems;

  // A value of the last part begun.
  void Value(std::string szName, std::string szValue);
  void Begin(std::string szPart);
  void Problem(std::string szText) { problems.push_back(std::move(szText)); }
};

// Loads each module (its start, GetFilterVersion, is not called) and adds its values
// and problems; a module that cannot be loaded or lacks an entry point is a problem.
void CheckFilterModules(const std::vector<std::string>& paths, HostCheck& check);

// Prints the parts and the problems; the exit code: 0 without a problem, 1 with one.
int PrintHostCheck(const HostCheck& check, FILE* out);

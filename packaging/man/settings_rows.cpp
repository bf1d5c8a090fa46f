// Prints the settings table for the manual page torvane(5): one line per setting, in
// the table's order, with the fields name, registry type, default, range and description
// separated by tabs (an empty field for no default or no range).
#include <cstdio>

#include "common/settings_table.h"

int main() {
  for (const SettingRow& row : kSettings) {
    std::printf("%s\t%s\t%s\t%s\t%s\n", row.szName, RegistryTypeOf(row),
                DocumentedDefault(row).c_str(), DocumentedRange(row).c_str(), row.szDescription);
  }
  return std::ferror(stdout) != 0 || std::fflush(stdout) != 0 ? 1 : 0;
}

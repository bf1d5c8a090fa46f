// Prints what the registry store costs on large files: for files of 1,000 to 10,000
// keys in three shapes (siblings below one key, a tree of fan-out 10, and a chain of
// keys each below the one before, up to 3,000: every key of a chain names its whole
// path, so 10,000 would make a 147 MB file), the time to parse the file, to query one
// value of the last key (a whole read, as every reader does) and to set one (a whole
// locked read-change-write).
// Usage: registry_bench [ROUNDS]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry_store.h"

namespace reg = platform::registry;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBase = "SOFTWARE\\Bench";

struct Shape {
  const char* name;
  size_t maxKeys;
  // The path of key i below kBase, given the paths of the keys before it.
  std::function<std::string(size_t i, const std::vector<std::string>& before)> path;
};

const Shape kShapes[] = {
    {"siblings", 10000, [](size_t i, const auto&) { return "Key" + std::to_string(i); }},
    {"tree", 10000,
     [](size_t i, const auto& before) {
       // Key i lies below key (i - 1) / 10, so that each key has ten children.
       std::string name = "Key" + std::to_string(i);
       return i == 0 ? name : before[(i - 1) / 10] + "\\" + name;
     }},
    {"chain", 3000,
     [](size_t i, const auto& before) {
       std::string name = "K" + std::to_string(i % 10);
       return i == 0 ? name : before[i - 1] + "\\" + name;
     }},
};

// Keys in tree order: each key's subtree follows it, as the store writes them.
reg::Hive MakeHive(const Shape& shape, size_t count) {
  std::vector<std::string> paths;
  paths.reserve(count);
  for (size_t i = 0; i < count; ++i) paths.push_back(shape.path(i, paths));
  std::vector<std::string> ordered = paths;
  std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    // Comparing with "\" below every other character keeps a subtree together.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return (x == '\\' ? '\0' : x) < (y == '\\' ? '\0' : y);
    });
  });
  reg::Hive hive;
  hive.keys.push_back({"SOFTWARE", {}});
  hive.keys.push_back({kBase, {}});
  for (const std::string& path : ordered) {
    hive.keys.push_back({std::string(kBase) + "\\" + path,
                         {reg::Value::Text("Name", path.substr(path.rfind('\\') + 1)),
                          reg::Value::Dword("Number", static_cast<uint32_t>(path.size()))}});
  }
  return hive;
}

// The best of rounds runs of step, in milliseconds.
double BestMilliseconds(int rounds, const std::function<void()>& step) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    step();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  char folder[] = "/tmp/registry_bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = std::string(folder) + "/registry.reg";
  setenv("TORVANE_REGISTRY", path.c_str(), 1);

  std::printf("registry store, best of %d rounds (ms)\n", rounds);
  std::printf("%-9s %7s %10s %9s %9s %9s\n", "shape", "keys", "file KB", "parse", "query",
              "update");
  int failures = 0;
  for (const Shape& shape : kShapes) {
    for (size_t count : {1000, 3000, 10000}) {
      if (count > shape.maxKeys) continue;
      const reg::Hive hive = MakeHive(shape, count);
      const std::string text = reg::FormatRegFile(hive);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      const std::string last = hive.keys.back().path;
      const double parse = BestMilliseconds(rounds, [&] {
        if (reg::ParseRegFile(text).hive.keys.size() != hive.keys.size()) ++failures;
      });
      const double query = BestMilliseconds(rounds, [&] {
        if (!reg::QueryValue(last, "Name")) ++failures;
      });
      uint32_t round = 0;
      const double update = BestMilliseconds(rounds, [&] {
        if (reg::SetValue(last, reg::Value::Dword("Round", ++round)) != 0) ++failures;
      });
      std::printf("%-9s %7zu %10zu %9.1f %9.1f %9.1f\n", shape.name, count, text.size() / 1024,
                  parse, query, update);
      std::fflush(stdout);
    }
  }
  unlink(path.c_str());
  unlink((path + ".lock").c_str());
  rmdir(folder);
  if (failures != 0) std::printf("%d steps failed\n", failures);
  return failures == 0 ? 0 : 1;
}

// Times cl_scanfile as the filter's library mode calls it: an engine built from a
// database folder with the filter's limits, temporary folder, scan options and load
// order; each FILE is first written afresh into SCAN_DIR (the scan file's state in
// the filter: a new file whose pages were just written) and then scanned once.
// Prints the median in ms. The engine remembers clean files by their digest, so
// distinct files measure real scans and one file given N times measures the cache.
// With BENCH_SCAN_TOGETHER set, every file is written first and all are scanned at
// once, a thread each on the one engine; it prints the time until all are done.
// BENCH_MAX_SIZE_FOR_SCANNING gives the engine the size limits the filter gives it for that
// MaxSizeForScanning (default 2097152).
// Usage: bench_scan_time DB_DIR TMP_DIR SCAN_DIR FILE...
#include <clamav.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "filter/scan/engine_options.h"

namespace {

bool WriteFresh(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  return close(fd) == 0 && done == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: bench_scan_time DB_DIR TMP_DIR SCAN_DIR FILE...\n");
    return 2;
  }
  if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return 1;
  cl_engine* engine = cl_engine_new();
  const char* maxSize = getenv("BENCH_MAX_SIZE_FOR_SCANNING");
  const uint32_t maxSizeForScanning =
      maxSize != nullptr ? static_cast<uint32_t>(strtoul(maxSize, nullptr, 10)) : 2097152;
  for (const EngineLimit& limit : kEngineLimits)
    cl_engine_set_num(engine, limit.field, limit.value);
  for (const cl_engine_field field : {CL_ENGINE_MAX_FILESIZE, CL_ENGINE_MAX_SCANSIZE})
    cl_engine_set_num(engine, field, EngineSizeLimit(field, maxSizeForScanning));
  cl_engine_set_str(engine, CL_ENGINE_TMPDIR, argv[2]);
  unsigned int signatures = 0;
  if (cl_load(argv[1], engine, &signatures, CL_DB_STDOPT) != CL_SUCCESS) {
    fprintf(stderr, "bench_scan_time: cannot load %s\n", argv[1]);
    return 1;
  }
  if (cl_engine_compile(engine) != CL_SUCCESS) return 1;
  cl_scan_options options = LibraryScanOptions();
  if (getenv("BENCH_SCAN_TOGETHER") != nullptr) {
    std::vector<std::string> files;
    for (int i = 4; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      files.push_back(std::string(argv[3]) + "/bench-scan-file-" + std::to_string(i));
      if (!WriteFresh(files.back(), bytes)) return 1;
    }
    std::vector<cl_error_t> results(files.size(), CL_CLEAN);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < files.size(); ++i) {
      threads.emplace_back([&, i] {
        const char* name = nullptr;
        unsigned long scanned = 0;
        cl_scan_options own = options;
        results[i] = cl_scanfile(files[i].c_str(), &name, &scanned, engine, &own);
      });
    }
    for (std::thread& t : threads) t.join();
    printf("%.3f\n",
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count());
    for (const std::string& file : files) unlink(file.c_str());
    cl_engine_free(engine);
    for (cl_error_t rc : results)
      if (rc != CL_CLEAN) return 1;
    return 0;
  }
  const std::string scanFile = std::string(argv[3]) + "/bench-scan-file";
  std::vector<double> ms;
  for (int i = 4; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) return 1;
    if (!WriteFresh(scanFile, bytes)) {
      fprintf(stderr, "bench_scan_time: cannot write %s\n", scanFile.c_str());
      return 1;
    }
    const char* name = nullptr;
    unsigned long scanned = 0;
    auto start = std::chrono::steady_clock::now();
    cl_error_t rc = cl_scanfile(scanFile.c_str(), &name, &scanned, engine, &options);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    unlink(scanFile.c_str());
    if (rc != CL_CLEAN) {
      fprintf(stderr, "bench_scan_time: scan result %d (%s)\n", rc, name != nullptr ? name : "");
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  printf("%.3f\n", ms[ms.size() / 2]);
  cl_engine_free(engine);
  return 0;
}

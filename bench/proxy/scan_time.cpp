// Times cl_scanfile on one file with an engine built from a database folder, with
// the scan options and limits the filter uses: prints the median of N scans in ms.
// Usage: bench_scan_time DB_DIR FILE [N]
#include <clamav.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_scan_time DB_DIR FILE [N]\n");
    return 2;
  }
  int runs = argc > 3 ? atoi(argv[3]) : 10;
  if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return 1;
  cl_engine* engine = cl_engine_new();
  unsigned int signatures = 0;
  if (cl_load(argv[1], engine, &signatures, CL_DB_STDOPT) != CL_SUCCESS) {
    fprintf(stderr, "bench_scan_time: cannot load %s\n", argv[1]);
    return 1;
  }
  cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE, 0);
  cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, 10485760);
  cl_engine_set_num(engine, CL_ENGINE_MAX_RECURSION, 5);
  cl_engine_set_num(engine, CL_ENGINE_MAX_FILES, 1000);
  if (cl_engine_compile(engine) != CL_SUCCESS) return 1;
  cl_scan_options options{};
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  options.parse = CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_ELF | CL_SCAN_PARSE_MAIL |
                  CL_SCAN_PARSE_OLE2 | CL_SCAN_PARSE_HTML | CL_SCAN_PARSE_PE;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const char* name = nullptr;
    unsigned long scanned = 0;
    auto start = std::chrono::steady_clock::now();
    cl_error_t rc = cl_scanfile(argv[2], &name, &scanned, engine, &options);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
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

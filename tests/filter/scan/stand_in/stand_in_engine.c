/* A stand-in for the engine library, built under the engine's soname, for what
 * the real engine cannot be made to do: fault inside a scan, fail to compile,
 * take long to load, lack an entry point (cl_retver is not exported).
 *
 * Its behaviour follows files in the database folder:
 *   fail-build     cl_engine_compile fails
 *   fault-load     cl_load faults
 *   stall-ms       cl_load waits up to the number of milliseconds the file holds,
 *                  writing "stall-entered" first and ending early once "stall-release"
 *                  exists
 * and the content of the scanned file: "FAULT" faults, "ERROR" gives a read error,
 * "VIRUS" is a virus, "TMPDIR" is a virus named after the engine's temporary folder
 * ("none" when it has none). Versions come from the third field of a header line
 * ("ClamAV-VDB:time:version:..."), as in the real database headers. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

struct cl_engine {
  char folder[4096];
  int compiled;
  char tmpdir[4096];
};

struct cl_cvd {
  char* time;
  unsigned int version;
  unsigned int sigs;
  unsigned int fl;
  char* md5;
  char* dsig;
  char* builder;
  unsigned int stime;
};

struct cl_scan_options {
  unsigned int general, parse, heuristic, mail, dev;
};

static int FileIn(const char* folder, const char* name, char* content, size_t capacity) {
  char path[8192];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  FILE* file = fopen(path, "rb");
  if (file == NULL) return 0;
  size_t got = content ? fread(content, 1, capacity - 1, file) : 0;
  if (content) content[got] = '\0';
  fclose(file);
  return 1;
}

EXPORT int cl_init(unsigned int options) { return (int)options * 0; }

EXPORT void cl_set_clcb_msg(void* callback) { (void)callback; }

EXPORT struct cl_cvd* cl_cvdhead(const char* path) {
  char line[1024] = {0};
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  size_t got = fread(line, 1, sizeof line - 1, file);
  fclose(file);
  line[got] = '\0';
  if (strncmp(line, "ClamAV-VDB:", 11) != 0) return NULL;
  char* field = strchr(line + 11, ':');
  if (field == NULL) return NULL;
  struct cl_cvd* header = calloc(1, sizeof *header);
  header->version = (unsigned int)strtoul(field + 1, NULL, 10);
  return header;
}

EXPORT void cl_cvdfree(struct cl_cvd* header) { free(header); }

EXPORT struct cl_engine* cl_engine_new(void) { return calloc(1, sizeof(struct cl_engine)); }

EXPORT int cl_engine_free(struct cl_engine* engine) {
  free(engine);
  return 0;
}

EXPORT int cl_engine_set_num(struct cl_engine* engine, int field, long long value) {
  (void)engine, (void)field, (void)value;
  return 0;
}

EXPORT int cl_engine_set_str(struct cl_engine* engine, int field, const char* value) {
  (void)field;
  if (engine == NULL) return 2;
  snprintf(engine->tmpdir, sizeof engine->tmpdir, "%s", value);
  return 0;
}

EXPORT int cl_load(const char* folder, struct cl_engine* engine, unsigned int* signatures,
                   unsigned int options) {
  (void)options;
  snprintf(engine->folder, sizeof engine->folder, "%s", folder);
  if (FileIn(folder, "fault-load", NULL, 0)) {
    volatile int* nowhere = NULL;
    *nowhere = 1;
  }
  char stall[64];
  if (FileIn(folder, "stall-ms", stall, sizeof stall)) {
    long ms = strtol(stall, NULL, 10);
    char path[8192];
    snprintf(path, sizeof path, "%s/stall-entered", folder);
    FILE* marker = fopen(path, "wb");
    if (marker != NULL) fclose(marker);
    struct timespec pause = {0, 10 * 1000000L};
    for (long waited = 0; waited < ms && !FileIn(folder, "stall-release", NULL, 0); waited += 10) {
      nanosleep(&pause, NULL);
    }
  }
  *signatures += 3;
  return 0;
}

EXPORT int cl_engine_compile(struct cl_engine* engine) {
  if (FileIn(engine->folder, "fail-build", NULL, 0)) return 21; /* CL_EMEM */
  engine->compiled = 1;
  return 0;
}

EXPORT const char* cl_strerror(int code) {
  static char text[64];
  snprintf(text, sizeof text, "stand-in error %d", code);
  return text;
}

EXPORT int cl_scanfile(const char* path, const char** name, unsigned long* scanned,
                       const struct cl_engine* engine, struct cl_scan_options* options) {
  (void)options;
  char content[256] = {0};
  FILE* file = fopen(path, "rb");
  if (file == NULL) return 8; /* CL_EOPEN */
  size_t got = fread(content, 1, sizeof content - 1, file);
  fclose(file);
  content[got] = '\0';
  *scanned += 1;
  if (strstr(content, "FAULT") != NULL) {
    volatile int* nowhere = NULL;
    *nowhere = engine->compiled;
  }
  if (strstr(content, "ERROR") != NULL) return 12; /* CL_EREAD */
  if (strstr(content, "TMPDIR") != NULL) {
    *name = engine->tmpdir[0] != '\0' ? engine->tmpdir : "none";
    return 1;
  }
  if (strstr(content, "VIRUS") != NULL) {
    *name = "StandIn.Virus";
    return 1;
  }
  return 0;
}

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
 *   blind          the engine finds nothing in memory (its self-test fails)
 * and the content of the scanned file: "FAULT" faults, "ERROR" gives a read error,
 * "VIRUS" is a virus, "TMPDIR" is a virus named after the engine's temporary folder
 * ("none" when it has none), "STALL" waits (writing "scan-entered" in the database
 * folder first) until "scan-release" exists there and then gives a read error if its
 * engine was released meanwhile. Memory that holds the anti-virus test file's
 * "EICAR-STANDARD-" piece is a virus. Versions come from the third field of a header
 * line ("ClamAV-VDB:time:version:..."), as in the real database headers.
 * stand_in_engines_alive() counts the engines made and not yet released. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

#define ENGINE_ALIVE 0x456e6731u

struct cl_engine {
  unsigned int alive; /* ENGINE_ALIVE until released */
  char folder[4096];
  int compiled;
  char tmpdir[4096];
};

struct cl_fmap {
  const char* start;
  size_t length;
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

static int engines_alive;

EXPORT struct cl_engine* cl_engine_new(void) {
  struct cl_engine* engine = calloc(1, sizeof(struct cl_engine));
  if (engine != NULL) {
    engine->alive = ENGINE_ALIVE;
    __atomic_add_fetch(&engines_alive, 1, __ATOMIC_SEQ_CST);
  }
  return engine;
}

EXPORT int cl_engine_free(struct cl_engine* engine) {
  if (engine != NULL) {
    engine->alive = 0;
    __atomic_sub_fetch(&engines_alive, 1, __ATOMIC_SEQ_CST);
  }
  free(engine);
  return 0;
}

/* The engines made and not yet released: the tests' view of a leak. */
EXPORT int stand_in_engines_alive(void) {
  return __atomic_load_n(&engines_alive, __ATOMIC_SEQ_CST);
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

static void WaitForRelease(const struct cl_engine* engine) {
  char path[8192];
  snprintf(path, sizeof path, "%s/scan-entered", engine->folder);
  FILE* marker = fopen(path, "wb");
  if (marker != NULL) fclose(marker);
  struct timespec pause = {0, 5 * 1000000L};
  while (!FileIn(engine->folder, "scan-release", NULL, 0)) nanosleep(&pause, NULL);
}

EXPORT struct cl_fmap* cl_fmap_open_memory(const void* start, size_t length) {
  struct cl_fmap* map = calloc(1, sizeof *map);
  if (map == NULL) return NULL;
  map->start = start;
  map->length = length;
  return map;
}

EXPORT void cl_fmap_close(struct cl_fmap* map) { free(map); }

EXPORT int cl_scanmap_callback(struct cl_fmap* map, const char* filename, const char** name,
                               unsigned long* scanned, const struct cl_engine* engine,
                               struct cl_scan_options* options, void* context) {
  (void)filename, (void)options, (void)context;
  *scanned += 1;
  if (!engine->compiled || FileIn(engine->folder, "blind", NULL, 0)) return 0;
  if (memmem(map->start, map->length, "EICAR-STANDARD-", 15) == NULL) return 0;
  *name = "StandIn.TestFile";
  return 1;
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
  if (strstr(content, "STALL") != NULL) {
    WaitForRelease(engine);
    if (engine->alive != ENGINE_ALIVE) return 12; /* CL_EREAD: the engine went meanwhile */
  }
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

EXPORT int cl_scanfile_callback(const char* path, const char** name, unsigned long* scanned,
                                const struct cl_engine* engine, struct cl_scan_options* options,
                                void* context) {
  (void)context;
  return cl_scanfile(path, name, scanned, engine, options);
}

EXPORT void cl_engine_set_clcb_file_inspection(struct cl_engine* engine, void* callback) {
  (void)engine, (void)callback;
}

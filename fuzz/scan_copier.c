/* The response target's scanner: keeps a copy of the file it is given (the last
 * argument) as "scanned" beside its own folder, adds a line to "scans" there, and finds
 * nothing. A program of its own rather than a shell script: it runs for many inputs. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int CopyFile(const char* from, const char* to) {
  char buffer[65536];
  int in = open(from, O_RDONLY | O_CLOEXEC);
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ssize_t got = 0;
  int ok = in >= 0 && out >= 0;
  while (ok && (got = read(in, buffer, sizeof buffer)) > 0) ok = write(out, buffer, got) == got;
  ok = ok && got == 0;
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = 0;
  return ok;
}

int main(int argc, char** argv) {
  char folder[4096];
  char path[4200];
  const char* slash = strrchr(argv[0], '/');
  if (argc < 2 || slash == NULL || (size_t)(slash - argv[0]) >= sizeof folder) return 2;
  memcpy(folder, argv[0], (size_t)(slash - argv[0]));
  folder[slash - argv[0]] = '\0';
  snprintf(path, sizeof path, "%s/../scanned", folder);
  if (!CopyFile(argv[argc - 1], path)) return 2;
  snprintf(path, sizeof path, "%s/../scans", folder);
  FILE* list = fopen(path, "a");
  if (list == NULL) return 2;
  fprintf(list, "%s\n", argv[argc - 1]);
  return fclose(list) == 0 ? 0 : 2;
}

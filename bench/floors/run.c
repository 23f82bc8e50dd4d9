// Runs one command and reports its wall time and its own peak resident set,
// so that neither includes the benchmark driver: the clock runs from just
// before the spawn to the end of the wait, and the peak comes from wait4 of
// this small process's child (a child inherits its parent's resident set
// high-water mark until it execs, so a large driver would show through).
//
//   qz_bench_run RESULT_FILE COMMAND [ARGUMENT...]
// writes "SECONDS PEAK_KIB EXIT_STATUS" to RESULT_FILE, exits 0 when the
// command could be run (its own status is in the file), 127 when not.
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s RESULT_FILE COMMAND [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  FILE *result = fopen(argv[1], "w");
  if (result == NULL) {
    perror(argv[1]);
    return 127;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child;
  const int spawned = posix_spawnp(&child, argv[2], NULL, NULL, argv + 2, environ);
  if (spawned != 0) {
    fprintf(stderr, "%s: cannot run %s\n", argv[0], argv[2]);
    fclose(result);
    return 127;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) {
    perror("wait4");
    fclose(result);
    return 127;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds =
      (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(result, "%.9f %ld %d\n", seconds, usage.ru_maxrss, code);
  return fclose(result) == 0 ? 0 : 127;
}

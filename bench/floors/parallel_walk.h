// A bare parallel walk of a folder tree: one thread per worker, a shared
// stack of folders, each folder opened with openat and read with
// getdents64, every regular file handed to a visitor. The floor that the
// benchmarks set beside the tool's own walks.
#ifndef QZ_BENCH_PARALLEL_WALK_H
#define QZ_BENCH_PARALLEL_WALK_H

#include <stddef.h>

// Called for each regular file, on the worker thread that listed it: the
// open folder, the entry's name in it, and the whole path (path[length] is
// 0). worker is 0 .. workers-1.
typedef void (*qz_visit_fn)(int folder, const char *name, const char *path, size_t length,
                            int worker, void *context);

// Walks root on workers threads (0: one per online core). Answers 0, or -1
// when root cannot be opened or a thread cannot be started. Folders that
// cannot be opened below root are left out and counted in *skipped (may be
// null).
int qz_parallel_walk(const char *root, int workers, qz_visit_fn visit, void *context,
                     size_t *skipped);

// The number of online cores (at least 1).
int qz_online_cores(void);

// Parses "-j N" style numbers; answers fallback for null or a bad number.
int qz_parse_count(const char *text, int fallback);

#endif

// The floor of a keyword search: a bare parallel walk that reads the keyword
// attribute of every regular file (getxattrat on the open folder where the
// kernel has it, else lgetxattr on the path) and prints, one a line, the
// files whose value holds the keyword as a whole element, letter case aside
// (ASCII).
//
//   qz_floor_walk [-j THREADS] [--lgetxattr] KEYWORD FOLDER
#define _GNU_SOURCE
#include "parallel_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__x86_64__) && !defined(SYS_getxattrat)
// Supplies the call number where the system headers lack it, so the build can include the call;
// main still asks the running kernel before relying on it.
#define SYS_getxattrat 464
#endif

static const char kAttribute[] = "user.QZKeywords";

// Passed to the kernel along with its size, so field order and widths must stay as they are: 8 + 4
// + 4 bytes, 16 in all with no padding.
struct xattr_args_v0 {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Belongs to one worker, which appends without a lock; only flush takes the shared mutex.
struct out_buffer {
  char bytes[64 * 1024];
  size_t used;
};

struct search {
  const char *keyword;
  size_t keyword_length;
  // Settled in main before the walk starts and only read by the workers.
  int use_at;
  struct out_buffer *buffers;
  pthread_mutex_t output;
};

// Both ways leave a final symbolic link unfollowed and return the value's size or -1. The bytes
// carry no added terminator, so callers must go by that size.
static ssize_t read_value(const struct search *s, int folder, const char *name, const char *path,
                          char *value, size_t size) {
#ifdef SYS_getxattrat
  if (s->use_at) {
    struct xattr_args_v0 args = {.value = (uint64_t)(uintptr_t)value, .size = (uint32_t)size};
    return syscall(SYS_getxattrat, folder, name, AT_SYMLINK_NOFOLLOW, kAttribute, &args,
                   sizeof args);
  }
#else
  (void)folder;
  (void)name;
#endif
  return lgetxattr(path, kAttribute, value, size);
}

// With "sun" against "Beach;Sun;", the separator at 5 closes a five-letter element and start moves
// to 6; the one at 9 closes 9 - 6 = 3 letters, which match. Reaching length closes a last element
// that has no ';'.
static int holds_keyword(const struct search *s, const char *value, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || value[i] == ';') {
      if (i - start == s->keyword_length &&
          strncasecmp(value + start, s->keyword, s->keyword_length) == 0) {
        return 1;
      }
      start = i + 1;
    }
  }
  return 0;
}

// The lock is held until the whole buffer is out, short writes included, so lines of two workers
// cannot mix.
static void flush(struct search *s, struct out_buffer *out) {
  pthread_mutex_lock(&s->output);
  size_t at = 0;
  while (at < out->used) {
    const ssize_t wrote = write(STDOUT_FILENO, out->bytes + at, out->used - at);
    if (wrote <= 0) {
      break;
    }
    at += (size_t)wrote;
  }
  pthread_mutex_unlock(&s->output);
  out->used = 0;
}

static void visit(int folder, const char *name, const char *path, size_t length, int worker,
                  void *context) {
  struct search *s = context;
  char value[4096];
  const ssize_t got = read_value(s, folder, name, path, value, sizeof value);
  if (got <= 0 || !holds_keyword(s, value, (size_t)got)) {
    return;
  }
  struct out_buffer *out = &s->buffers[worker];
  // The extra 1 is the newline: with 65,000 bytes used, a path of 600 needs 65,601, over the
  // 65,536 there are, so the buffer is emptied first.
  if (out->used + length + 1 > sizeof out->bytes) {
    flush(s, out);
  }
  if (length + 1 > sizeof out->bytes) {
    return;
  }
  memcpy(out->bytes + out->used, path, length);
  out->bytes[out->used + length] = '\n';
  out->used += length + 1;
}

int main(int argc, char **argv) {
  int workers = 0;
  int force_path = 0;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (strncmp(argv[arg], "-j", 2) == 0) {
      // Takes both "-j8" and "-j 8"; the second form also steps arg past the count.
      const char *count = argv[arg][2] != 0 ? argv[arg] + 2 : arg + 1 < argc ? argv[++arg] : NULL;
      workers = qz_parse_count(count, -1);
    } else if (strcmp(argv[arg], "--lgetxattr") == 0) {
      force_path = 1;
    } else {
      // An unknown option ends the loop and counts as a positional argument, so a keyword may
      // itself begin with '-'.
      break;
    }
  }
  if (argc - arg != 2 || workers < 0) {
    fprintf(stderr, "usage: %s [-j THREADS] [--lgetxattr] KEYWORD FOLDER\n", argv[0]);
    return 2;
  }
  if (workers == 0) {
    workers = qz_online_cores();
  }
  struct search s = {.keyword = argv[arg], .keyword_length = strlen(argv[arg])};
  pthread_mutex_init(&s.output, NULL);
  // Zeroed memory matters here: each buffer must start with used at 0.
  s.buffers = calloc((size_t)workers, sizeof *s.buffers);
  if (s.buffers == NULL) {
    return 3;
  }
#ifdef SYS_getxattrat
  if (!force_path) {
    // The call exists when it answers anything but ENOSYS for the folder.
    struct xattr_args_v0 args = {0};
    const long probe = syscall(SYS_getxattrat, AT_FDCWD, argv[arg + 1], AT_SYMLINK_NOFOLLOW,
                               kAttribute, &args, sizeof args);
    s.use_at = probe >= 0 || errno != ENOSYS;
  }
#else
  (void)force_path;
#endif
  size_t skipped = 0;
  const int walked = qz_parallel_walk(argv[arg + 1], workers, visit, &s, &skipped);
  // Hands out what stayed below the flush threshold, and so must come before the free.
  for (int i = 0; i < workers; ++i) {
    flush(&s, &s.buffers[i]);
  }
  free(s.buffers);
  if (walked != 0) {
    fprintf(stderr, "%s: cannot walk %s\n", argv[0], argv[arg + 1]);
    return 3;
  }
  return skipped == 0 ? 0 : 3;
}

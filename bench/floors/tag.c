// The floor of tagging a tree: the bare parallel walk, and for each regular
// file only the calls that adding a keyword is designed to make, in bare C:
//   the reference      lstat of the path (device and inode);
//   the duplicate test probe set (create-only), value size, value read when
//                      there is one, probe remove;
//   the lock           an open-file-description lock on the file's slot of a
//                      lock table, taken and released around the write;
//   the kit's write    probe set, probe remove, value size, value read when
//                      there is one, the new value written.
// A file that already holds the keyword (ASCII letter case aside) is left as
// it is.
//
//   qz_floor_tag [-j THREADS] KEYWORD FOLDER
#define _GNU_SOURCE
#include "parallel_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char kAttribute[] = "user.QZKeywords";
static const char kProbe[] = "user.qztempkey";
enum { kSlots = 1 << 24 };

struct tagging {
  const char *keyword;
  size_t keyword_length;
  int lock_table;
  pthread_mutex_t mutex;
  size_t failed;
};

static int holds_keyword(const struct tagging *t, const char *value, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || value[i] == ';') {
      if (i - start == t->keyword_length &&
          strncasecmp(value + start, t->keyword, t->keyword_length) == 0) {
        return 1;
      }
      start = i + 1;
    }
  }
  return 0;
}

// The value of path: size, then a read of that size. Answers its length,
// 0 for none.
static ssize_t read_value(const char *path, char *value, size_t capacity) {
  const ssize_t size = lgetxattr(path, kAttribute, NULL, 0);
  if (size <= 0 || (size_t)size > capacity) {
    return size < 0 ? 0 : size > 0 ? -1 : 0;
  }
  const ssize_t got = lgetxattr(path, kAttribute, value, (size_t)size);
  return got < 0 ? -1 : got;
}

static int lock_slot(int table, const struct stat *st, short type) {
  const unsigned long long key =
      (unsigned long long)st->st_dev * 0x9E3779B97F4A7C15ULL ^ (unsigned long long)st->st_ino;
  struct flock range = {
      .l_type = type, .l_whence = SEEK_SET, .l_start = (off_t)(key % kSlots), .l_len = 1};
  return fcntl(table, F_OFD_SETLKW, &range);
}

static void fail(struct tagging *t) {
  pthread_mutex_lock(&t->mutex);
  t->failed++;
  pthread_mutex_unlock(&t->mutex);
}

static void visit(int folder, const char *name, const char *path, size_t length, int worker,
                  void *context) {
  (void)folder;
  (void)name;
  (void)length;
  (void)worker;
  struct tagging *t = context;
  struct stat st;
  if (lstat(path, &st) != 0) {
    fail(t);
    return;
  }
  char value[4096];

  setxattr(path, kProbe, "", 0, XATTR_CREATE);
  const ssize_t before = read_value(path, value, sizeof value);
  removexattr(path, kProbe);
  if (before < 0) {
    fail(t);
    return;
  }
  if (holds_keyword(t, value, (size_t)before)) {
    return;
  }

  if (lock_slot(t->lock_table, &st, F_WRLCK) != 0) {
    fail(t);
    return;
  }
  setxattr(path, kProbe, "", 0, XATTR_CREATE);
  removexattr(path, kProbe);
  ssize_t got = read_value(path, value, sizeof value - t->keyword_length - 2);
  if (got >= 0) {
    size_t at = (size_t)got;
    if (at > 0 && value[at - 1] != ';') {
      value[at++] = ';';
    }
    memcpy(value + at, t->keyword, t->keyword_length);
    at += t->keyword_length;
    value[at++] = ';';
    if (setxattr(path, kAttribute, value, at, 0) != 0) {
      got = -1;
    }
  }
  lock_slot(t->lock_table, &st, F_UNLCK);
  if (got < 0) {
    fail(t);
  }
}

// An unnamed lock table in TMPDIR (or /tmp): nothing is left behind.
static int open_lock_table(void) {
  const char *base = getenv("TMPDIR");
  if (base == NULL || base[0] == 0) {
    base = "/tmp";
  }
  int fd = open(base, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    return fd;
  }
  char name[4096];
  snprintf(name, sizeof name, "%s/qz-floor-lock-XXXXXX", base);
  fd = mkstemp(name);
  if (fd >= 0) {
    unlink(name);
  }
  return fd;
}

int main(int argc, char **argv) {
  int workers = 0;
  int arg = 1;
  if (arg < argc && strncmp(argv[arg], "-j", 2) == 0) {
    const char *count = argv[arg][2] != 0 ? argv[arg] + 2 : arg + 1 < argc ? argv[++arg] : NULL;
    workers = qz_parse_count(count, -1);
    ++arg;
  }
  if (argc - arg != 2 || workers < 0 || argv[arg][0] == 0 || strchr(argv[arg], ';') != NULL) {
    fprintf(stderr, "usage: %s [-j THREADS] KEYWORD FOLDER\n", argv[0]);
    return 2;
  }
  struct tagging t = {.keyword = argv[arg], .keyword_length = strlen(argv[arg])};
  if (t.keyword_length > 1024) {
    fprintf(stderr, "%s: keyword too long\n", argv[0]);
    return 2;
  }
  pthread_mutex_init(&t.mutex, NULL);
  t.lock_table = open_lock_table();
  if (t.lock_table < 0) {
    perror("lock table");
    return 3;
  }
  size_t skipped = 0;
  const int walked = qz_parallel_walk(argv[arg + 1], workers, visit, &t, &skipped);
  close(t.lock_table);
  if (walked != 0 || skipped != 0 || t.failed != 0) {
    fprintf(stderr, "%s: %zu files not tagged, %zu folders not read\n", argv[0], t.failed, skipped);
    return 3;
  }
  return 0;
}

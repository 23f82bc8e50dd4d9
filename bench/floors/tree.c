// Makes and resets the benchmark trees: FILES empty files spread evenly
// over up to 1,000 folders (ten files a folder at least), every hundredth
// file (f0000000, f0000100, ...) tagged "Beach;Sun;", all on every core.
//
//   qz_bench_tree make FOLDER FILES    FOLDER must not exist yet
//   qz_bench_tree reset FOLDER         every file back to how make left it
#define _GNU_SOURCE
#include "parallel_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char kAttribute[] = "user.QZKeywords";
static const char kTagged[] = "Beach;Sun;";
enum { kTaggedEvery = 100 };

// Shared by all the making threads. root, files and folders are fixed before they start; only the
// two atomic counters change afterwards.
struct making {
  const char *root;
  long files;
  long folders;
  atomic_long next_folder;
  atomic_long failed;
};

// Used by both make and reset, so they agree on which files carry the attribute: 0, 100, 200 and
// so on.
static int tagged(long index) {
  return index % kTaggedEvery == 0;
}

static void *make_folders(void *argument) {
  struct making *m = argument;
  for (;;) {
    // Each index goes to exactly one thread, so no two threads make the same folder and no lock is
    // needed.
    const long folder = atomic_fetch_add(&m->next_folder, 1);
    if (folder >= m->folders) {
      return NULL;
    }
    char path[4096];
    const int base = snprintf(path, sizeof path, "%s/d%04ld", m->root, folder);
    // snprintf reports the full length even when it cuts the text, so this also catches a root
    // that is too long. The 16 bytes leave room for the file name appended below. A folder that
    // fails counts once, and its files are not tried.
    if (base <= 0 || (size_t)base + 16 > sizeof path || mkdir(path, 0755) != 0) {
      atomic_fetch_add(&m->failed, 1);
      continue;
    }
    // Folder k holds the files k*files/folders up to (k+1)*files/folders.
    const long first = folder * m->files / m->folders;
    // The end of one folder is the start of the next, so no file is lost or made twice. With 25
    // files in 2 folders, the first holds 0 to 11 and the second 12 to 24.
    const long end = (folder + 1) * m->files / m->folders;
    for (long i = first; i < end; ++i) {
      snprintf(path + base, sizeof path - (size_t)base, "/f%07ld", i);
      const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        atomic_fetch_add(&m->failed, 1);
        continue;
      }
      if (tagged(i) && fsetxattr(fd, kAttribute, kTagged, strlen(kTagged), 0) != 0) {
        atomic_fetch_add(&m->failed, 1);
      }
      close(fd);
    }
  }
}

static int make_tree(const char *root, long files) {
  if (mkdir(root, 0755) != 0) {
    perror(root);
    return 3;
  }
  struct making m = {.root = root, .files = files};
  // 5 files give 1 folder, 500 give 50, and 20,000 give the limit of 1000 with 20 files in each.
  m.folders = files / 10 < 1000 ? (files / 10 > 0 ? files / 10 : 1) : 1000;
  const int workers = qz_online_cores();
  pthread_t threads[256];
  int started = 0;
  for (; started < workers && started < 256; ++started) {
    if (pthread_create(&threads[started], NULL, make_folders, &m) != 0) {
      break;
    }
  }
  // Fewer threads than asked for still make the whole tree, as they draw on one counter. With none
  // at all, the calling thread does the work itself.
  if (started == 0) {
    make_folders(&m);
  }
  for (int i = 0; i < started; ++i) {
    pthread_join(threads[i], NULL);
  }
  if (atomic_load(&m.failed) != 0) {
    fprintf(stderr, "%s: %ld files or folders not made\n", root, atomic_load(&m.failed));
    return 3;
  }
  return 0;
}

// Atomic because the walk calls reset_file from several threads.
static atomic_long reset_failures;

static void reset_file(int folder, const char *name, const char *path, size_t length, int worker,
                       void *context) {
  (void)folder;
  (void)length;
  (void)worker;
  (void)context;
  char *end = NULL;
  // Base 10 is given so that leading zeros do not mean octal: "f0000100" gives 100. A name with
  // another first letter gives -1 and loses its attribute below.
  const long index = name[0] == 'f' ? strtol(name + 1, &end, 10) : -1;
  int result;
  if (index >= 0 && end != NULL && *end == 0 && tagged(index)) {
    result = lsetxattr(path, kAttribute, kTagged, strlen(kTagged), 0);
  } else {
    result = lremovexattr(path, kAttribute);
    // The attribute was not there to begin with, which is the state wanted.
    if (result != 0 && errno == ENODATA) {
      result = 0;
    }
  }
  if (result != 0) {
    atomic_fetch_add(&reset_failures, 1);
  }
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "make") == 0) {
    const int files = qz_parse_count(argv[3], -1);
    if (files <= 0) {
      fprintf(stderr, "%s: FILES must be a number above 0\n", argv[0]);
      return 2;
    }
    return make_tree(argv[2], files);
  }
  if (argc == 3 && strcmp(argv[1], "reset") == 0) {
    size_t skipped = 0;
    // The walk is evaluated first and has joined its threads when it returns, so both failure
    // counts are final when they are tested.
    if (qz_parallel_walk(argv[2], 0, reset_file, NULL, &skipped) != 0 || skipped != 0 ||
        atomic_load(&reset_failures) != 0) {
      fprintf(stderr, "%s: %s not reset whole\n", argv[0], argv[2]);
      return 3;
    }
    return 0;
  }
  fprintf(stderr, "usage: %s make FOLDER FILES | reset FOLDER\n", argv[0]);
  return 2;
}

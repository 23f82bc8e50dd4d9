/*
 * Worker threads share one stack of folder paths: each pops a folder, lists it with the mutex
 * released, pushes the subfolders it finds and hands regular files to the visitor. The walk is
 * over when the stack is empty and no worker is busy, since only a busy worker can push more. The
 * root is pushed before the first thread starts, and qz_parallel_walk joins every started thread
 * before it reads the results and frees the stack. Two small helpers supply the core count and
 * parse numeric arguments.
 */
#define _GNU_SOURCE
#include "parallel_walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The record layout that getdents64 writes. Records vary in length, so the next one is found
// through d_reclen and not through sizeof.
struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The mutex guards the stack with its depth and capacity, and also busy, failed and skipped. visit
// and context are set before the threads start and do not change.
struct walk {
  pthread_mutex_t mutex;
  pthread_cond_t wake;
  char **stack;
  size_t depth;
  size_t capacity;
  int busy;
  int failed;
  size_t skipped;
  qz_visit_fn visit;
  void *context;
};

struct worker {
  struct walk *walk;
  int index;
};

// Pushes a copy of path; called with the mutex held.
static int push(struct walk *w, const char *path, size_t length) {
  // Capacity goes 1024, 2048, 4096 and so on. If realloc fails, the old stack is still valid and
  // still owned by w.
  if (w->depth == w->capacity) {
    const size_t capacity = w->capacity != 0 ? w->capacity * 2 : 1024;
    char **grown = realloc(w->stack, capacity * sizeof *grown);
    if (grown == NULL) {
      return -1;
    }
    w->stack = grown;
    w->capacity = capacity;
  }
  char *copy = malloc(length + 1);
  if (copy == NULL) {
    return -1;
  }
  // length leaves out the final 0, so path[length] must be 0 for this copy to be a string.
  memcpy(copy, path, length + 1);
  w->stack[w->depth++] = copy;
  return 0;
}

static void list_folder(struct walk *w, const char *folder_path, int index) {
  const int folder = open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (folder < 0) {
    pthread_mutex_lock(&w->mutex);
    w->skipped++;
    pthread_mutex_unlock(&w->mutex);
    return;
  }
  char path[PATH_MAX];
  size_t base = strlen(folder_path);
  if (base + 2 >= sizeof path) {
    close(folder);
    return;
  }
  memcpy(path, folder_path, base);
  // A root of "/" keeps its single slash, while "/a" becomes "/a/". From here on base is where
  // each entry's name is written.
  if (base == 0 || path[base - 1] != '/') {
    path[base++] = '/';
  }
  // Records are read in place through a cast, so the buffer needs their alignment.
  _Alignas(struct linux_dirent64) char buffer[64 * 1024];
  for (;;) {
    const long got = syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    for (long at = 0; at < got;) {
      const struct linux_dirent64 *entry = (const struct linux_dirent64 *)(void *)(buffer + at);
      // Advanced before any of the continue statements below, so a skipped entry cannot be read
      // again.
      at += entry->d_reclen;
      const char *name = entry->d_name;
      // Following "." or ".." would make the walk endless. Other names that begin with a dot are
      // kept.
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
        continue;
      }
      unsigned char type = entry->d_type;
      // Some file systems do not report a type. The link itself is examined here, so a symbolic
      // link stays DT_UNKNOWN and is dropped below, as DT_LNK is.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type != DT_DIR && type != DT_REG) {
        continue;
      }
      const size_t name_length = strlen(name);
      if (base + name_length + 1 > sizeof path) {
        continue;
      }
      memcpy(path + base, name, name_length + 1);
      if (type == DT_REG) {
        // Called without the mutex, so visitors run on several workers at once and must guard what
        // they share through context. path is reused for the next entry and holds good only during
        // the call.
        w->visit(folder, name, path, base + name_length, index, w->context);
        continue;
      }
      pthread_mutex_lock(&w->mutex);
      if (push(w, path, base + name_length) != 0) {
        w->failed = 1;
      }
      pthread_cond_signal(&w->wake);
      pthread_mutex_unlock(&w->mutex);
    }
  }
  close(folder);
}

static void *run_worker(void *argument) {
  const struct worker *self = argument;
  struct walk *w = self->walk;
  pthread_mutex_lock(&w->mutex);
  for (;;) {
    // An empty stack is not yet the end: a busy worker may still push. The test is repeated after
    // each wake-up because another worker may have taken the folder first.
    while (w->depth == 0 && w->busy > 0) {
      pthread_cond_wait(&w->wake, &w->mutex);
    }
    if (w->depth == 0) {
      break;  // nothing queued and nobody left to queue more
    }
    char *folder = w->stack[--w->depth];
    // Raised under the same lock as the pop. Otherwise another worker could see an empty stack
    // with nobody busy and leave while this folder is still unlisted.
    w->busy++;
    pthread_mutex_unlock(&w->mutex);
    list_folder(w, folder, self->index);
    free(folder);
    pthread_mutex_lock(&w->mutex);
    // The last busy worker found nothing more, so all the sleepers must wake to see the end; a
    // signal might wake only one.
    if (--w->busy == 0 && w->depth == 0) {
      pthread_cond_broadcast(&w->wake);
    }
  }
  pthread_mutex_unlock(&w->mutex);
  return NULL;
}

int qz_online_cores(void) {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? (int)cores : 1;
}

// The whole text must be a number from 0 to 100,000,000, which fits an int: "12" gives 12, while
// "12x", "" and "-1" give the fallback.
int qz_parse_count(const char *text, int fallback) {
  if (text == NULL) {
    return fallback;
  }
  char *end = NULL;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || value < 0 || value > 100000000) {
    return fallback;
  }
  return (int)value;
}

int qz_parallel_walk(const char *root, int workers, qz_visit_fn visit, void *context,
                     size_t *skipped) {
  if (workers <= 0) {
    workers = qz_online_cores();
  }
  struct walk w = {.visit = visit, .context = context};
  pthread_mutex_init(&w.mutex, NULL);
  pthread_cond_init(&w.wake, NULL);
  int result = 0;
  struct stat st;
  if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode) || push(&w, root, strlen(root)) != 0) {
    result = -1;
  }
  pthread_t *threads = calloc((size_t)workers, sizeof *threads);
  struct worker *selves = calloc((size_t)workers, sizeof *selves);
  int started = 0;
  if (result == 0 && threads != NULL && selves != NULL) {
    // If a thread cannot be created, those already started still finish the walk and are joined,
    // but the result is -1.
    for (; started < workers; ++started) {
      selves[started] = (struct worker){.walk = &w, .index = started};
      if (pthread_create(&threads[started], NULL, run_worker, &selves[started]) != 0) {
        result = -1;
        break;
      }
    }
  } else {
    result = -1;
  }
  for (int i = 0; i < started; ++i) {
    pthread_join(threads[i], NULL);
  }
  if (w.failed) {
    result = -1;
  }
  // Paths remain here when no worker ran to take them.
  for (size_t i = 0; i < w.depth; ++i) {
    free(w.stack[i]);
  }
  free(w.stack);
  free(threads);
  free(selves);
  pthread_cond_destroy(&w.wake);
  pthread_mutex_destroy(&w.mutex);
  if (skipped != NULL) {
    *skipped = w.skipped;
  }
  return result;
}

#include "FileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waits for the exclusive lock; a signal does not give it up.
int lockOrClose(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
  }
  return fd;
}

}  // namespace

extern "C" {

int QZFileLockItem(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The kind is checked before opening, so that no FIFO or device is ever
  // opened; O_NONBLOCK and O_DIRECTORY keep an item swapped in meanwhile from
  // blocking the open.
  struct stat st;
  if (lstat(path, &st) != 0) {
    return -1;
  }
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (S_ISDIR(st.st_mode)) {
    flags |= O_DIRECTORY;
  } else if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  } else if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = open(path, flags);
  if (fd < 0) {
    return -1;
  }
  return lockOrClose(fd);
}

int QZFileLockPath(const char *lockFilePath) {
  if (lockFilePath == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd =
      open(lockFilePath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return lockOrClose(fd);
}

void QZFileUnlock(int lock) {
  if (lock >= 0) {
    // Closing the only descriptor of the open file releases its lock.
    close(lock);
  }
}

}  // extern "C"

#include "FileLock.h"

#include "corefoundation/FileIO_p.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <string>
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
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer;
  // O_NOFOLLOW: a final link fails with ELOOP. The kind is checked on the
  // open file (one path walk on the hot path, not two).
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    close(fd);
    errno = EINVAL;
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
  // Root taking the lock in a user's folder (sudo keeping HOME) leaves the
  // lock file to the folder's owner, who must be able to open it afterwards.
  const char *slash = strrchr(lockFilePath, '/');
  qz::fileio::giveToFolderOwner(fd, slash == nullptr        ? std::string(".")
                                    : slash == lockFilePath ? std::string("/")
                                                            : std::string(lockFilePath, slash));
  return lockOrClose(fd);
}

void QZFileUnlock(int lock) {
  if (lock >= 0) {
    // Closing the only descriptor of the open file releases its lock.
    close(lock);
  }
}

}  // extern "C"

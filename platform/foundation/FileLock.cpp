#include "FileLock.h"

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

// Root taking the lock in a user's folder (sudo keeping HOME) leaves the
// lock file to the folder's owner, who must be able to open it afterwards.
void giveToFolderOwner(int fd, const struct stat &file, const char *path) {
  if (geteuid() != 0) {
    return;
  }
  const char *slash = strrchr(path, '/');
  const std::string folder = slash == nullptr ? "."
                             : slash == path  ? "/"
                                              : std::string(path, slash);
  struct stat owner;
  if (stat(folder.c_str(), &owner) == 0 &&
      (owner.st_uid != file.st_uid || owner.st_gid != file.st_gid)) {
    (void)fchown(fd, owner.st_uid, owner.st_gid);
  }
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
  giveToFolderOwner(fd, st, lockFilePath);
  return lockOrClose(fd);
}

void QZFileUnlock(int lock) {
  if (lock >= 0) {
    // Closing the only descriptor of the open file releases its lock.
    close(lock);
  }
}

}  // extern "C"

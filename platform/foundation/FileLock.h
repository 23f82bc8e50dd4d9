/// @file FileLock.h
/// Advisory whole-file locks (flock), to serialise the read-modify-write of
/// one file across threads and processes. Locks belong to the open file, so
/// two lockers in one process exclude each other just as two processes do;
/// it follows that one thread must not take a second lock on the same file
/// while it holds one (it would wait for itself).
///
/// A lock is a file descriptor that holds it; releasing closes it. -1 stands
/// for "no lock".
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "qzplatform_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Takes an exclusive lock on the item at path itself, waiting for other
/// holders. Only a regular file or a folder is locked; a final symbolic link
/// is not followed, and opening never blocks (a FIFO is opened non-blocking
/// and closed again at once). Answers the lock, or -1 with errno set when the
/// item cannot be opened or is of another kind: ELOOP for a symbolic link,
/// EINVAL for a FIFO, socket or device (callers then go on without a lock).
QZPLATFORM_EXPORT int QZFileLockItem(const char *path);
/// Takes an exclusive lock on a separate lock file, creating it (mode 0600,
/// the user's own) when it is missing, waiting for other holders. A final
/// symbolic link is not followed. Answers the lock, or -1 with errno set:
/// ELOOP for a symbolic link, EISDIR for a folder, EINVAL for a FIFO, socket
/// or device at the path. Run as root, the lock file is given to the owner of
/// its folder (root editing a user's files leaves them the user's).
QZPLATFORM_EXPORT int QZFileLockPath(const char *lockFilePath);
/// Releases a lock from either function; -1 is ignored.
QZPLATFORM_EXPORT void QZFileUnlock(int lock);

#ifdef __cplusplus
}

#include <utility>

namespace qz {

/// Holds one lock from the functions above until destruction.
///
///   auto lock = qz::FileLock::item(path);   // may hold nothing: go on anyway
class FileLock {
public:
  FileLock() = default;
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  /// Takes over the lock; other holds nothing afterwards.
  FileLock(FileLock &&other) noexcept : lock_(std::exchange(other.lock_, -1)) {}
  /// Releases what this held and takes over what other held.
  FileLock &operator=(FileLock &&other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
  }
  ~FileLock() { unlock(); }

  /// The lock of the item at path (QZFileLockItem()).
  static FileLock item(const char *path) { return FileLock(QZFileLockItem(path)); }
  /// The lock of the lock file at lockFilePath (QZFileLockPath()).
  static FileLock lockFile(const char *lockFilePath) {
    return FileLock(QZFileLockPath(lockFilePath));
  }

  /// Whether a lock is held.
  bool held() const { return lock_ >= 0; }
  /// held()
  explicit operator bool() const { return held(); }
  /// Releases the lock now; nothing is held afterwards.
  void unlock() { QZFileUnlock(std::exchange(lock_, -1)); }

private:
  explicit FileLock(int lock) : lock_(lock) {}
  int lock_ = -1;
};

}  // namespace qz
#endif

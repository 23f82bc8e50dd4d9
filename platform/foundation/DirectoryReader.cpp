#include "foundation/DirectoryReader.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

struct QZDirectory {
  DIR *dir;
};

namespace {

QZEntryKind kindOfMode(mode_t mode) {
  if (S_ISREG(mode)) {
    return kQZEntryFile;
  }
  return S_ISDIR(mode) ? kQZEntryFolder : kQZEntryOther;
}

}  // namespace

QZDirectory *QZDirectoryOpen(const char *path, int followLink) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink != 0 ? 0 : O_NOFOLLOW);
  int fd = ::open(path, flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) {
    fd = ::open(path, flags);
  }
  if (fd < 0) {
    return nullptr;
  }
  DIR *dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  auto *directory = new (std::nothrow) QZDirectory{dir};
  if (directory == nullptr) {
    ::closedir(dir);
    errno = ENOMEM;
  }
  return directory;
}

int QZDirectoryNext(QZDirectory *directory, const char **name, QZEntryKind *kind) {
  if (directory == nullptr || name == nullptr || kind == nullptr) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    errno = 0;
    const dirent *entry =
        ::readdir(directory->dir);  // NOLINT(concurrency-mt-unsafe): one reader a stream
    if (entry == nullptr) {
      return errno == 0 ? 0 : -1;
    }
    const char *entryName = entry->d_name;
    if (entryName[0] == '.' &&
        (entryName[1] == '\0' || (entryName[1] == '.' && entryName[2] == '\0'))) {
      continue;
    }
    switch (entry->d_type) {
    case DT_REG:
      *kind = kQZEntryFile;
      break;
    case DT_DIR:
      *kind = kQZEntryFolder;
      break;
    case DT_UNKNOWN: {
      // Some file systems do not fill the type in: ask the entry itself.
      struct stat st {};
      if (::fstatat(::dirfd(directory->dir), entryName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // gone since the folder was read
      }
      *kind = kindOfMode(st.st_mode);
      break;
    }
    default:
      *kind = kQZEntryOther;
      break;
    }
    *name = entryName;
    return 1;
  }
}

void QZDirectoryClose(QZDirectory *directory) {
  if (directory != nullptr) {
    ::closedir(directory->dir);
    delete directory;
  }
}

int QZDirectoryDescriptor(const QZDirectory *directory) {
  if (directory == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::dirfd(directory->dir);
}

int QZPathKind(const char *path) {
  struct stat st {};
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (::stat(path, &st) != 0) {
    return -1;
  }
  return kindOfMode(st.st_mode);
}

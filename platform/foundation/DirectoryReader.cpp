#include "foundation/DirectoryReader.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

// The entries are read with getdents64 straight into a buffer of the
// directory's own: no stream of the C library, whose fdopendir checks the
// descriptor again with fstat and fcntl calls that a walk of many folders
// pays for each one.
struct QZDirectory {
  int fd;
  bool ended;
  size_t at;       // the next entry in buffer
  size_t end;      // the bytes the last read left in buffer
  uint64_t inode;  // of the entry answered last
  alignas(struct dirent64) char buffer[32 * 1024];
};

namespace {

// The block of the folder a thread closed last, kept for the next folder it
// opens: a walk opens and closes one folder after another, and a block this
// size is past the C library's per-thread caches, so each new one would
// take its arena's lock (and may grow or trim the arena). Freed when the
// thread ends.
struct SpareDirectory {
  QZDirectory *block = nullptr;
  ~SpareDirectory() { ::operator delete(block); }
};
thread_local SpareDirectory spare;

void *takeBlock() {
  if (QZDirectory *block = spare.block) {
    spare.block = nullptr;
    return block;
  }
  return ::operator new(sizeof(QZDirectory), std::nothrow);
}

void giveBack(QZDirectory *block) {
  if (spare.block == nullptr) {
    spare.block = block;
  } else {
    ::operator delete(block);
  }
}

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
  void *block = takeBlock();
  if (block == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  auto *directory = new (block) QZDirectory;
  directory->fd = fd;
  directory->ended = false;
  directory->at = 0;
  directory->end = 0;
  directory->inode = 0;
  return directory;
}

int QZDirectoryNext(QZDirectory *directory, const char **name, QZEntryKind *kind) {
  if (directory == nullptr || name == nullptr || kind == nullptr) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    if (directory->at >= directory->end) {
      if (directory->ended) {
        return 0;
      }
      const ssize_t got = ::getdents64(directory->fd, directory->buffer, sizeof directory->buffer);
      if (got < 0) {
        return -1;
      }
      if (got == 0) {
        directory->ended = true;
        return 0;
      }
      directory->at = 0;
      directory->end = static_cast<size_t>(got);
    }
    const auto *entry =
        reinterpret_cast<const struct dirent64 *>(directory->buffer + directory->at);
    directory->at += entry->d_reclen;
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
      if (::fstatat(directory->fd, entryName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
    directory->inode = entry->d_ino;
    return 1;
  }
}

void QZDirectoryClose(QZDirectory *directory) {
  if (directory != nullptr) {
    ::close(directory->fd);
    directory->~QZDirectory();
    giveBack(directory);
  }
}

uint64_t QZDirectoryEntryInode(const QZDirectory *directory) {
  return directory != nullptr ? directory->inode : 0;
}

int QZDirectoryDescriptor(const QZDirectory *directory) {
  if (directory == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return directory->fd;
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

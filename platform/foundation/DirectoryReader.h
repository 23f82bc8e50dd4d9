/// @file DirectoryReader.h
/// Reading a folder's entries for a walk that must change nothing: the folder
/// is opened without updating its access time where the system allows it
/// (O_NOATIME needs the caller to own the folder; otherwise it is opened
/// plainly, which reading entries does not change on relatime mounts either).
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "qzplatform_export.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QZDirectory QZDirectory;  ///< a folder open for reading its entries

/// The kind of a folder entry, as the folder lists it.
typedef enum {
  kQZEntryOther = 0,  ///< symbolic links, FIFOs, sockets, devices
  kQZEntryFile = 1,   ///< a regular file
  kQZEntryFolder = 2,
} QZEntryKind;

/// Opens the folder at path; a final symbolic link is followed only when
/// followLink is non-zero. Answers null with errno set when it is no folder or
/// cannot be opened.
QZPLATFORM_EXPORT QZDirectory *QZDirectoryOpen(const char *path, int followLink);
/// The next entry other than "." and "..": its name (valid until the next call)
/// and kind, answering 1; 0 at the end; -1 with errno set when reading failed.
QZPLATFORM_EXPORT int QZDirectoryNext(QZDirectory *directory, const char **name, QZEntryKind *kind);
/// Closes the folder; null is ignored.
QZPLATFORM_EXPORT void QZDirectoryClose(QZDirectory *directory);
/// The inode number of the entry QZDirectoryNext answered last, as the folder
/// lists it (for a mount point, the covered folder's); 0 before the first.
QZPLATFORM_EXPORT uint64_t QZDirectoryEntryInode(const QZDirectory *directory);
/// The descriptor of the open folder, for reading its entries' attributes
/// with QZLGetXattrAt while it stays open; -1 with EINVAL for null. It belongs
/// to the directory: never close it.
QZPLATFORM_EXPORT int QZDirectoryDescriptor(const QZDirectory *directory);
/// The kind of the item at path, following a final symbolic link; -1 with
/// errno set when nothing is there.
QZPLATFORM_EXPORT int QZPathKind(const char *path);

#ifdef __cplusplus
}

#include <cerrno>
#include <type_traits>

namespace qz {

/// A folder open for reading its entries, closed at destruction.
class DirectoryReader {
public:
  /// Opens the folder at path as QZDirectoryOpen() does.
  DirectoryReader(const char *path, bool followLink)
      : directory_(QZDirectoryOpen(path, followLink ? 1 : 0)) {
    error_ = directory_ == nullptr ? errno : 0;
  }
  ~DirectoryReader() { QZDirectoryClose(directory_); }
  DirectoryReader(const DirectoryReader &) = delete;
  DirectoryReader &operator=(const DirectoryReader &) = delete;

  /// 0, or the errno of the failed open.
  int error() const { return error_; }
  /// The open folder's descriptor (-1 when the open failed), owned by the reader.
  int descriptor() const { return directory_ != nullptr ? QZDirectoryDescriptor(directory_) : -1; }

  /// The inode number of the entry being visited, as the folder lists it.
  uint64_t inode() const { return QZDirectoryEntryInode(directory_); }

  /// Calls visit(name, kind) for every entry; answers 0, or the errno of a
  /// failed read of the entries. A visit that answers a bool stops the
  /// reading early by answering false (forEach then answers 0).
  template <typename Visit> int forEach(Visit &&visit) {
    const char *name = nullptr;
    QZEntryKind kind = kQZEntryOther;
    for (;;) {
      const int got = QZDirectoryNext(directory_, &name, &kind);
      if (got == 0) {
        return 0;
      }
      if (got < 0) {
        return errno;
      }
      if constexpr (std::is_same_v<decltype(visit(name, kind)), bool>) {
        if (!visit(name, kind)) {
          return 0;
        }
      } else {
        visit(name, kind);
      }
    }
  }

private:
  QZDirectory *directory_;
  int error_;
};

}  // namespace qz
#endif

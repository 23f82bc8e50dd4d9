/// @file ExtendedAttributes.h
/// Extended attributes of files, by path (or by open descriptor). Attribute
/// names are given without a namespace ("QZKeywords"); every function here
/// maps them into Linux's user. namespace ("user.QZKeywords") and back, so
/// callers never see the prefix.
///
/// Each function is a thin wrapper over the system call it is named after and
/// answers like it: a size or 0 on success, -1 with errno set on failure
/// (ENODATA for a missing attribute, ERANGE for a buffer too small or a name
/// too long, EACCES or EPERM for a refusal, EROFS on a read-only file system,
/// ENOSPC or E2BIG for a value the file system cannot hold, ENOTSUP where the
/// file or file system has no user attributes: Linux refuses them on symbolic
/// links and special files). A null path or name gives EINVAL.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "qzplatform_export.h"

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Options of QZSetXattr.
enum {
  /// Fail with EEXIST when the attribute already exists.
  kQZXattrCreate = 1,
  /// Fail with ENODATA when the attribute does not exist yet.
  kQZXattrReplace = 2,
};

/// The value of the attribute, following a final symbolic link. With a null
/// value and size 0, the size of the value; otherwise the number of bytes
/// copied into value (ERANGE when size is too small for it).
QZPLATFORM_EXPORT ssize_t QZGetXattr(const char *path, const char *name, void *value, size_t size);
/// As QZGetXattr, but a final symbolic link is not followed (the link's own
/// attribute is read).
QZPLATFORM_EXPORT ssize_t QZLGetXattr(const char *path, const char *name, void *value, size_t size);
/// As QZLGetXattr for the entry named entry of the folder open as the
/// descriptor folder (or AT_FDCWD), read with getxattrat, which resolves only
/// the entry's name. A final symbolic link is not followed. Where the kernel
/// has no getxattrat (ENOSYS, learnt once a process), the value is read with
/// lgetxattr from path, which must name the same item; a null path then gives
/// ENOSYS. An empty entry gives ENOENT.
QZPLATFORM_EXPORT ssize_t QZLGetXattrAt(int folder, const char *entry, const char *path,
                                        const char *name, void *value, size_t size);
/// As QZGetXattr for the item open as the descriptor fd (a folder being read,
/// say): no path is resolved. A negative fd gives EBADF.
QZPLATFORM_EXPORT ssize_t QZFGetXattr(int fd, const char *name, void *value, size_t size);
/// Writes the value (size bytes, no terminator added), following a final
/// symbolic link. options: 0 (create or replace), kQZXattrCreate or
/// kQZXattrReplace; anything else gives EINVAL.
QZPLATFORM_EXPORT int QZSetXattr(const char *path, const char *name, const void *value, size_t size,
                                 int options);
/// Removes the attribute, following a final symbolic link.
QZPLATFORM_EXPORT int QZRemoveXattr(const char *path, const char *name);
/// The names of the file's attributes (those of the user namespace, without
/// the prefix), each followed by a zero byte, following a final symbolic link.
/// With a null list and size 0, the size the list needs; otherwise the number
/// of bytes copied (ERANGE when size is too small, EINVAL for a null list with
/// a size).
QZPLATFORM_EXPORT ssize_t QZListXattr(const char *path, char *list, size_t size);

/// When path names a symbolic link, the absolute path of the item it leads
/// to (every link resolved), to be released with free(). Null with errno set
/// when path is not a link (EINVAL) or the link leads nowhere.
QZPLATFORM_EXPORT char *QZCopyLinkTarget(const char *path);

#ifdef __cplusplus
}
#endif

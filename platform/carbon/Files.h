/// @file Files.h
/// File references. An FSRef is an 80-byte plain record, passed by value,
/// made only for something that exists. It resolves back to the item's POSIX
/// path while the same item (device and inode) is still there, and fails to
/// resolve once the item is gone or replaced.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "corefoundation/CFBase.h"

#include <stdint.h>
#include <sys/stat.h>

CF_EXTERN_C_BEGIN

/// A reference to a file system item (see above).
typedef struct FSRef {
  UInt8 hidden[80];  ///< opaque: the identity of the item and its path
} FSRef;

enum {
  fnfErr = -43,
  paramErr = -50,
  memFullErr = -108,
  errFSBadFSRef = -1401,
  errFSPathTooLong = -4960,
};

/// A reference for the item at a zero-terminated UTF-8 POSIX path (relative
/// paths against the current directory); a final symbolic link is not
/// followed. isDirectory, when given, tells whether the item is a directory.
/// fnfErr when nothing exists there, paramErr for a null argument.
CF_EXPORT OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory);
/// The item's absolute POSIX path, zero-terminated, into path. errFSBadFSRef
/// when the reference is not one (errno EINVAL) or no longer resolves
/// (errno ESTALE: the item at the path is another one now, e.g. after a
/// save-by-rename, or nothing is there any more), errFSPathTooLong when the
/// path does not fit.
CF_EXPORT OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize);

/// The identity the reference was made with: the item's device, inode and
/// type (its S_IFMT bits; S_IFLNK for a symbolic link), without looking at
/// the file system. errFSBadFSRef when the reference is not one.
CF_EXPORT OSStatus QZFSRefGetIdentity(const FSRef *ref, uint64_t *device, uint64_t *inode,
                                      UInt32 *type);

/// What the one status call that made the reference found of the item (a
/// final symbolic link not followed): st_mode (type and permission bits),
/// st_uid, st_gid and st_mtim; the other fields are zero. Nothing is looked
/// up. errFSBadFSRef when the reference is not one, fnfErr when the file
/// system did not give all four.
CF_EXPORT OSStatus QZFSRefGetStatus(const FSRef *ref, struct stat *status);

CF_EXTERN_C_END

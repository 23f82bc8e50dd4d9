/// @file FileManager.h
/// The file manager: moving an item without ever replacing another, and the
/// attributes of an item read and written back (NSFileManager).
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "corefoundation/CFBase.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFString.h"

#include <sys/stat.h>

CF_EXTERN_C_BEGIN

/// Keys of an attribute dictionary (use as CFSTR(kQZFileType) and so on).
/// NSFileType: a string, one of the kQZFileType... values below.
#define kQZFileType "NSFileType"
/// Numbers: the permission bits (mode & 07777), the owner's and group's ids.
#define kQZFilePosixPermissions "NSFilePosixPermissions"
/// The owner's user id.
#define kQZFileOwnerAccountID "NSFileOwnerAccountID"
/// The group's id.
#define kQZFileGroupOwnerAccountID "NSFileGroupOwnerAccountID"
/// A CFDate (to the precision a double holds).
#define kQZFileModificationDate "NSFileModificationDate"
/// A number: the modification time exactly, in nanoseconds since 1970
/// (signed 64-bit). Written back in place of NSFileModificationDate while
/// that date still is the one read with it.
#define kQZFileModificationTimeNanoseconds "QZFileModificationTimeNanoseconds"
/// A number: the size in bytes.
#define kQZFileSize "NSFileSize"

/// Values of kQZFileType: a regular file.
#define kQZFileTypeRegular "NSFileTypeRegular"
#define kQZFileTypeDirectory "NSFileTypeDirectory"  ///< a folder
#define kQZFileTypeSymbolicLink "NSFileTypeSymbolicLink"  ///< a symbolic link
#define kQZFileTypeCharacterSpecial "NSFileTypeCharacterSpecial"  ///< a character device
#define kQZFileTypeBlockSpecial "NSFileTypeBlockSpecial"  ///< a block device
#define kQZFileTypeSocket "NSFileTypeSocket"  ///< a socket
#define kQZFileTypeUnknown "NSFileTypeUnknown"  ///< anything else (a FIFO)

/// Moves (renames) the item at POSIX path from to to (movePath:toPath:handler:
/// without a handler). Never replaces: false when something exists at to
/// (renameat2 RENAME_NOREPLACE; where the file system refuses that flag, a
/// hard link then unlink of the old name, which also never replaces). False
/// when from does not exist, the paths are null, or the move is refused
/// (permissions, another file system). Nothing is reported.
CF_EXPORT Boolean QZFileManagerMovePath(CFStringRef from, CFStringRef to);

/// The attributes of the item at the POSIX path: the keys above. A final
/// symbolic link is followed only when traverseLink is true (otherwise the
/// link's own attributes, of type NSFileTypeSymbolicLink). Null when nothing
/// is there or it cannot be examined. Mutable, owned by the caller.
CF_EXPORT CFMutableDictionaryRef QZFileManagerCopyAttributesAtPath(CFStringRef path,
                                                                   Boolean traverseLink);
/// The same dictionary made from a status the caller already has of the
/// item (st_mode, st_uid, st_gid, st_size and st_mtim are used): nothing is
/// looked up. Null for a null status.
CF_EXPORT CFMutableDictionaryRef QZFileManagerCopyAttributesOfStatus(const struct stat *status);

/// Writes back the attributes the dictionary holds (others are ignored, as are
/// NSFileType and NSFileSize) on the item at the POSIX path, never following
/// a final symbolic link: the owner and group (lchown; either may be
/// missing), then the permission bits (not for a symbolic link, whose
/// permissions Linux does not keep), then the modification time (the access
/// time is left alone). Only what differs from the item is set: an owner,
/// group, mode or time that is already right is not set again, so that the
/// item keeps its capabilities (security.capability), set-id bits and ACL. True when every attribute
/// given was written (or there was none); false when any was refused (each is still tried), the
/// dictionary or path is null, or nothing is there.
CF_EXPORT Boolean QZFileManagerChangeAttributesAtPath(CFDictionaryRef attributes, CFStringRef path);

/// As QZFileManagerChangeAttributesAtPath, but what differs is found by
/// comparing with read, the attributes the caller took of the same item with
/// QZFileManagerCopyAttributesAtPath and that nothing has changed since (the
/// caller holds the item against other writers), so that the item is not
/// examined again: writing back the set just read then sets nothing. A null
/// read, or one lacking type, owner, group, permissions or exact time, or of
/// a special file, is compared with the item itself.
CF_EXPORT Boolean QZFileManagerChangeAttributesAtPathFrom(CFDictionaryRef attributes,
                                                          CFDictionaryRef read, CFStringRef path);

/// Makes the folder at the POSIX path with the given permission bits, and its
/// missing parents too when withIntermediates is true
/// (createDirectoryAtPath:withIntermediateDirectories:attributes:). True when
/// the folder exists afterwards (also when it was already there); false when
/// something else is in the way or the folder cannot be made. A folder root
/// makes inside a folder of another user's is given to that user.
CF_EXPORT Boolean QZFileManagerCreateDirectoryAtPath(CFStringRef path, Boolean withIntermediates,
                                                     UInt16 permissions);

CF_EXTERN_C_END

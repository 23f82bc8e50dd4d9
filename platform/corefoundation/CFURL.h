/// @file CFURL.h
/// File URLs. A URL here always names a file-system location: it holds an
/// absolute POSIX path, and whether it names a directory (a final '/').
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "CFBase.h"
#include "CFString.h"

CF_EXTERN_C_BEGIN

typedef const struct __QZURL *CFURLRef;  ///< a file URL
struct FSRef;

/// How a path is written: POSIX ("/a/b") or HFS ("Volume:a:b").
typedef enum {
  kCFURLPOSIXPathStyle = 0,
  kCFURLHFSPathStyle = 1,
} CFURLPathStyle;

/// The type identifier of URLs (CFGetTypeID()).
CF_EXPORT CFTypeID CFURLGetTypeID(void);

/// A URL from a path in the given style. A relative POSIX path is taken
/// against the current directory. isDirectory decides the directory form
/// (a final '/'); "." components and doubled slashes are folded
/// away; ".." components stay (after a symbolic link only the file system
/// knows where they lead; CFURLGetFSRef resolves them). An HFS path ("Volume:folder:item") maps back
/// through the mount table; null when it names no mounted volume, or holds a component
/// "." or "..". Null for a null or empty path.
CF_EXPORT CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef filePath,
                                                 CFURLPathStyle pathStyle, Boolean isDirectory);
/// The URL's path in the given style: POSIX without a final '/' (but "/" for
/// the root); HFS as volume name, then each component, separated by ':' (a ':'
/// inside a name appears as '/'). Null when the style cannot name it.
CF_EXPORT CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle);
/// Whether the URL has the directory form (a final '/').
CF_EXPORT Boolean CFURLHasDirectoryPath(CFURLRef url);
/// The POSIX path as zero-terminated UTF-8; false when it does not fit.
CF_EXPORT Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                                   UInt8 *buffer, CFIndex maxBufLen);
/// The last path component (empty for the root).
CF_EXPORT CFStringRef CFURLCopyLastPathComponent(CFURLRef url);

/// A URL for a file reference: its path, in directory form when the item is
/// a directory. Null when the reference no longer resolves.
CF_EXPORT CFURLRef CFURLCreateFromFSRef(CFAllocatorRef alloc, const struct FSRef *fsRef);
/// A file reference for the item at the URL's path; false when nothing exists
/// there (a final symbolic link is not followed: the reference names the link).
CF_EXPORT Boolean CFURLGetFSRef(CFURLRef url, struct FSRef *fsRef);

CF_EXTERN_C_END

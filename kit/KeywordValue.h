/// @file KeywordValue.h
/// Reading a file's keyword value without writing anything: no probe
/// attribute, no lock, no change to the file's times. For callers that only
/// look (listing, searching, reporting): the value as it is stored, told
/// apart as text, bytes that are not UTF-8, or a value that cannot be read.
#pragma once

#include "kit/QZKeywordsExport.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// What QZCopyKeywordValue() found at an item.
typedef enum QZKeywordValueState {
  /// No keyword attribute, an empty value, or an item that cannot carry one
  /// (ENOTSUP: a file system without user attributes, a special file).
  kQZKeywordValueNone = 0,
  /// A value that decodes as UTF-8: *value (malloc'd, zero-terminated) and
  /// *length (in bytes, without the terminator) are set.
  kQZKeywordValueText = 1,
  /// A value that exists but is not UTF-8: *value/*length hold its raw bytes
  /// (zero-terminated as well).
  kQZKeywordValueNotUTF8 = 2,
  /// The item or its value could not be read: *errorNumber holds the errno
  /// (ENOENT, EACCES, ENOMEM, ...).
  kQZKeywordValueUnreadable = 3
} QZKeywordValueState;

/// The keyword value of the item at path, a POSIX path. A final symbolic link
/// is followed, as GetKeywordsFromXAttr does (a link has no value of its own).
/// value, length and errorNumber may each be null when the caller does not
/// want them; *value is set only for the Text and NotUTF8 states (else null)
/// and is released with free; *errorNumber is 0 except for Unreadable. A null
/// path is Unreadable with EINVAL.
QZ_EXPORT QZKeywordValueState QZCopyKeywordValue(const char *path, char **value, size_t *length,
                                                 int *errorNumber);

#ifdef __cplusplus
}
#endif

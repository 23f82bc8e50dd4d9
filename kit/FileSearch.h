/// @file FileSearch.h
/// Finding the items that carry a keyword, by walking folders.
///
/// The search only reads: it never writes an attribute (no probe attribute
/// either), never opens a file, and opens folders without updating their
/// access time where the system allows it (the caller owns them), so no
/// item's times change. Folders are walked in parallel by a small pool of
/// threads; symbolic links met during the walk are neither followed nor
/// examined (Linux keeps no user attributes on them), nor are special files.
///
/// An item carries a keyword exactly when HasKeyword would answer true for
/// it: one of the ";"-separated elements of its keyword value equals the
/// keyword without regard to letter case, as a whole element. A value that is
/// empty or not UTF-8 carries nothing.
///
/// @see @ref errors_errno "Errors and results": what each result means, and the
/// QZStatus it stands for.
#pragma once

#include "corefoundation/CFArray.h"
#include "corefoundation/CFString.h"
#include "kit/QZKeywordsExport.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The kit entry point.
///
/// folders: an array of POSIX paths (CFStringRef) of the folders to search;
/// each folder itself is examined as well as everything below it, at any
/// depth (a path naming a file examines just that file; a final symbolic link
/// of a given path is followed). keyword: the keyword to look for.
///
/// Answers a new array, owned by the caller, of the paths (CFStringRef) of
/// every item found, each the given folder joined with the names below it,
/// sorted by their UTF-8 bytes. Null when nothing carries the keyword, when
/// folders is null or empty, or keyword is null. Folders and items that cannot
/// be read are passed over, and so are values and paths that are not UTF-8.
QZ_EXPORT CFArrayRef GetFilesWithKeyword(CFArrayRef folders, CFStringRef keyword);
/// The signature of GetFilesWithKeyword(), for callers that bind it by name.
typedef CFArrayRef (*GetFilesWithKeywordProcPtr)(CFArrayRef folders, CFStringRef keyword);

/// The same walk with the caller in charge of results and failures.
///
/// size is set by the caller to sizeof(QZFileSearchCallbacks) (as
/// QZMakeFileSearchCallbacks does); a walk given a smaller size walks
/// nothing and fails with EINVAL. A later release appends members and reads
/// them only from a caller whose size covers them. The same holds for
/// QZFileSearchFilter.
typedef struct QZFileSearchCallbacks {
  size_t size;  ///< set by the caller: sizeof(QZFileSearchCallbacks)
  /// An item found: its path (zero-terminated, as reached from the given
  /// folder) and its whole keyword value (valueLength raw bytes, not
  /// terminated). May be null.
  void (*found)(void *context, const char *path, const char *value, size_t valueLength);
  /// A folder that could not be walked, or an item whose keyword value could
  /// not be read, with the errno of the failed call; EILSEQ for an item whose
  /// value is there but is not UTF-8 (it carries no keyword, and is never
  /// passed to found). May be null.
  void (*failed)(void *context, const char *path, int errorNumber);
  /// Asked after each batch of items that found something or failed, and
  /// after the others when no other thread is delivering, with the number
  /// examined so far; answer false to stop the walk early. May be null (the
  /// walk runs to its end).
  Boolean (*shouldContinue)(void *context, uint64_t examined);
  void *context;  ///< Passed to each callback as it is.
} QZFileSearchCallbacks;

/// Callbacks all null, their size set.
static inline QZFileSearchCallbacks QZMakeFileSearchCallbacks(void) {
  QZFileSearchCallbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.size = sizeof callbacks;
  return callbacks;
}

/// Walks the folderCount paths of folders (zero-terminated bytes, passed to
/// the system as they are) like GetFilesWithKeyword. With a keyword, found is
/// called for each item carrying it; with a null keyword, for each item whose
/// keyword value is not empty (whatever it holds). threads is the number of
/// walking threads, 0 to choose one from the machine.
///
/// The callbacks are never called two at once (the walk serialises them) and
/// never after the function has returned; they are called from the walking
/// threads (the caller's, and others with 512 KiB of stack each), in no
/// particular order. Answers 0 when the walk ran to its end, 1 when
/// shouldContinue stopped it, -1 with errno EINVAL for a null folders array
/// or callbacks, or callbacks whose size is too small (nothing is walked).
QZ_EXPORT int QZFileSearchWalk(const char *const *folders, size_t folderCount, CFStringRef keyword,
                               const QZFileSearchCallbacks *callbacks, unsigned threads);

/// Decides which items a walk finds, in place of a keyword.
typedef struct QZFileSearchFilter {
  size_t size;  ///< set by the caller: sizeof(QZFileSearchFilter)
  /// Whether the item whose keyword value this is is found. The value is
  /// valueLength bytes of well-formed UTF-8, not empty and not terminated.
  /// Called on the walking threads, several at once: it must be safe for
  /// that. Must not be null.
  Boolean (*matches)(void *context, const char *value, size_t valueLength);
  void *context;  ///< Passed to matches as it is.
  /// Whether the items without a keyword value (none, or an empty one) are
  /// found; the walk then passes them to found with an empty value.
  Boolean untaggedFound;
} QZFileSearchFilter;

/// A filter with no function yet (matches must be set), its size set.
static inline QZFileSearchFilter QZMakeFileSearchFilter(void) {
  QZFileSearchFilter filter;
  memset(&filter, 0, sizeof filter);
  filter.size = sizeof filter;
  return filter;
}

/// Walks like QZFileSearchWalk, the filter deciding which items are found.
/// Values that are not UTF-8 are reported to failed with EILSEQ and are never
/// shown to the filter. Answers as QZFileSearchWalk does (-1 with EINVAL also
/// for a null filter or filter->matches, or a filter whose size is too
/// small).
QZ_EXPORT int QZFileSearchWalkFiltered(const char *const *folders, size_t folderCount,
                                       const QZFileSearchFilter *filter,
                                       const QZFileSearchCallbacks *callbacks, unsigned threads);

#ifdef __cplusplus
}
#endif

/// @file KeywordListStatus.h
/// Beside QZKeywordHandler, for hosts that talk to a user (qzkeywords): what
/// the keyword list store met in its writes, which the handler's operations
/// themselves never report, and the keyword list as a command that only
/// reads shows it, computed without writing anything.
///
/// @see @ref errors_list "Errors and results": what each result means, and the
/// QZStatus it stands for.
#pragma once

#include "corefoundation/CFArray.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFString.h"
#include "kit/QZKeywordsExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- What the store met -----------------------------------------------------

/// What the calling thread's most recent edit of the keyword list met
/// (QZKeywordListLastWriteOutcome()).
typedef enum QZKeywordListWriteOutcome {
  /// The most recent edit wrote the list, or did not need to (nothing tried).
  kQZKeywordListWritten = 0,
  /// The edit lock could not be taken: its path holds something other than a
  /// regular file (ELOOP for a symbolic link, EISDIR for a folder, EINVAL
  /// for a FIFO, socket or device), or the file cannot be made or opened.
  kQZKeywordListNotLocked = 1,
  /// The preferences file could not be read as a keyword list and could not
  /// be kept aside (the folder refuses): nothing was written.
  kQZKeywordListNotKeptAside = 2,
  /// The new file could not be written (read-only folder, full disk, a list
  /// the format cannot carry: EINVAL); the old file is whole.
  kQZKeywordListNotWritten = 3,
  /// The preferences file is there but could not be read (EMFILE, ENFILE,
  /// ENOMEM, EIO, EACCES, ELOOP, ENOENT for a link that leads nowhere...):
  /// nothing was written, and the file was left where it is, neither
  /// replaced nor kept aside (only a file read whole and refused is kept
  /// aside).
  kQZKeywordListNotRead = 4
} QZKeywordListWriteOutcome;

/// The outcome of the calling thread's most recent edit of the keyword list
/// (setKeywords and every edit, the set-up at creation included), with the
/// errno of the failure in *errorNumber (0 on success; may be null).
QZ_EXPORT QZKeywordListWriteOutcome QZKeywordListLastWriteOutcome(int *errorNumber);

/// The path under which this process most recently kept aside a keyword
/// preferences file that could not be read as a keyword list, before
/// writing a new list in its place
/// ("com.qz.Tessaly.keywords.plist.unreadable-YYYYMMDDTHHMMSS", local time,
/// with "-2", "-3", ... when that name was taken); null when none was.
/// Owned by the caller.
QZ_EXPORT CFStringRef QZKeywordListCopyKeptAsidePath(void);

/// The path of the keyword preferences file (as getKeywordsPrefsFilePath
/// gives it, without making the handler); null without a home folder.
/// Owned by the caller.
QZ_EXPORT CFStringRef QZKeywordListCopyPreferencesPath(void);

// --- The list without writing ------------------------------------------------

/// The keyword list as the handler's set-up would store it now, computed in
/// memory: the stored list, or where none is stored (or the file cannot be
/// read as one) the kit's factory list, each entry with the localized name
/// the set-up's write would give it. Nothing is written: no preferences
/// file, lock file or folder. *unreadable (may be null) tells whether
/// something is at the preferences path that was read and is no keyword
/// list (the first edit keeps it aside). Null when there is neither list,
/// and null with errno set (errno is 0 otherwise) when the preferences file
/// is there but could not be read at all (as for kQZKeywordListNotRead).
/// Owned by the caller.
QZ_EXPORT CFArrayRef QZKeywordListCopyAsSetUp(Boolean *unreadable);

/// Which entries QZKeywordListCopyKeywords() picks.
typedef enum QZKeywordListSelection {
  kQZKeywordListViewable = 0,  ///< every entry (viewableKeywords)
  kQZKeywordListVisible = 1,   ///< as visibleKeywords picks them
  kQZKeywordListMarkable = 2   ///< as markableKeywords picks them
} QZKeywordListSelection;

/// The keywords of list's entries that the selection picks, by the rules of
/// the handler's query of the same name; null when none qualifies or list is
/// null. Owned by the caller.
QZ_EXPORT CFArrayRef QZKeywordListCopyKeywords(CFArrayRef list, QZKeywordListSelection selection);

/// The entry the handler's lookup by name (infoForKeyword) finds for name in
/// list, or null. Owned by the caller.
QZ_EXPORT CFDictionaryRef QZKeywordListCopyEntryForName(CFArrayRef list, CFStringRef name);

// --- Renaming ------------------------------------------------------------------

/// What a rename of the keyword list came to.
typedef enum QZKeywordListRenameResult {
  /// The first entry found became the new keyword's entry; others were dropped.
  kQZKeywordListRenamed = 0,
  /// The new keyword had an entry already: the old entries were dropped.
  kQZKeywordListRenameMerged = 1,
  /// No entry holds an old keyword: nothing was written.
  kQZKeywordListRenameNotFound = 2,
  /// No lock, or the write failed (QZKeywordListLastWriteOutcome says why).
  kQZKeywordListRenameFailed = 3
} QZKeywordListRenameResult;

/// Renames, in one edit under the edit lock, the entries whose "Keyword" is
/// one of oldKeywords (without regard to case, as the lookup by name) to
/// newKeyword: the first of them, at its place, keeps its album identifier,
/// flags and other keys and gets a fresh localized name; the others are
/// dropped. When another entry already holds newKeyword (as its keyword or
/// localized name), every old entry is dropped. After the write,
/// {"Removed": old} is posted for each old entry, then {"Added": newKeyword}
/// for a renamed one.
QZ_EXPORT QZKeywordListRenameResult QZKeywordListRenameKeywords(CFArrayRef oldKeywords,
                                                                CFStringRef newKeyword);

#ifdef __cplusplus
}
#endif

/// @file QZStatus.h
/// @brief The one error currency of the engine's calls, and its messages.
///
/// Every call of the engine (QZEngine.h, QZListObserver.h) answers a
/// ::QZStatus. The designed calls (the kit's entry points, the handler's
/// operations, the comment and attribute functions) keep their designed
/// answers; QZStatusFromErrno() and the table in the reference manual's
/// "Errors" page tell how each of them maps onto a status.
#pragma once

#include "kit/QZKeywordsExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/// What a call of the engine came to. kQZStatusOK is 0; every other value
/// is a failure. New values may be added at the end: treat an unknown one
/// as a failure (QZStatusMessage() still names it).
typedef enum QZStatus {
  kQZStatusOK = 0,              ///< Done.
  kQZStatusInvalidArgument = 1, ///< A null or malformed argument, or a struct size too small.
  kQZStatusInvalidKeyword = 2,  ///< Text that cannot be a keyword (QZKeywordCheck()).
  kQZStatusNotFound = 3,        ///< No such file, or no such entry in the keyword list.
  kQZStatusPermissionDenied = 4,///< The file or the list may not be read or written.
  kQZStatusBusy = 5,            ///< Another writer held the file's lock too long.
  kQZStatusStale = 6,           ///< The file was replaced while it was worked on; try again.
  kQZStatusNotSupported = 7,    ///< The file system or the item cannot carry keywords.
  kQZStatusNoSpace = 8,         ///< No room left for the keywords (disk, quota, attribute).
  kQZStatusReadOnly = 9,        ///< A read-only file system.
  kQZStatusIOError = 10,        ///< Another failure of the system; errno tells.
  kQZStatusNoMemory = 11,       ///< Out of memory.
  kQZStatusNoKit = 12,          ///< The kit bundle is not installed (see QZKEYWORDS_ROOT).
  kQZStatusNoService = 13,      ///< The file-manager service or the session bus is not reachable.
  kQZStatusListUnreadable = 14, ///< The keyword list's file cannot be read as a keyword list.
  kQZStatusListNotWritten = 15, ///< The keyword list could not be written.
  kQZStatusExists = 16,         ///< The keyword list already has that entry.
  kQZStatusNotDeletable = 17,   ///< The entry may not be removed from the keyword list.
  kQZStatusQuerySyntax = 18,    ///< The query does not parse (QZQueryError tells where).
  kQZStatusDamaged = 19,        ///< The file's content is damaged; it was left as it was.
  kQZStatusCancelled = 20,      ///< Stopped by the caller's cancellation.
  kQZStatusSomeFailed = 21,     ///< A run over many items: some of them failed.
} QZStatus;

/// The status for an errno value a system call left (0 is kQZStatusOK).
QZ_EXPORT QZStatus QZStatusFromErrno(int errorNumber);

/// A sentence saying what status means, translated into the user's
/// language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG; English when there is no
/// translation). Static storage: never release it.
QZ_EXPORT const char *QZStatusMessage(QZStatus status);

/// The status's name as in this header ("kQZStatusBusy"), untranslated,
/// for logs. Static storage.
QZ_EXPORT const char *QZStatusName(QZStatus status);

#ifdef __cplusplus
}
#endif

// Statuses: from errno, as names and as translated sentences.

#include "engine/QZStatus.h"
#include "engine/Text_p.h"

#include <cerrno>
#include <cstring>

namespace {

// Turns errno values into statuses, and statuses into names and messages. QZStatusName and
// QZStatusMessage both go through find(), which uses the status's number as the index into
// kStatuses, so the entries have to stand in the order of the enum's values. Each message is also
// the English key under which translate() looks for a translation, so its wording has to agree
// with the translation table to the letter.
struct StatusText {
  const char *name;
  const char *message;
};

// Indexed by the status's value.
constexpr StatusText kStatuses[] = {
    {"kQZStatusOK", "done"},
    {"kQZStatusInvalidArgument", "an argument is missing or malformed"},
    {"kQZStatusInvalidKeyword", "the text cannot be a keyword"},
    {"kQZStatusNotFound", "no such file, or no such entry in the keyword list"},
    {"kQZStatusPermissionDenied", "permission denied"},
    {"kQZStatusBusy", "another program held the file's lock too long"},
    {"kQZStatusStale", "the file was replaced while it was worked on; try again"},
    {"kQZStatusNotSupported", "the file system or the item cannot carry keywords"},
    {"kQZStatusNoSpace", "no space left for the keywords"},
    {"kQZStatusReadOnly", "read-only file system"},
    {"kQZStatusIOError", "input/output error"},
    {"kQZStatusNoMemory", "out of memory"},
    {"kQZStatusNoKit",
     "the kit is not installed (set QZKEYWORDS_ROOT for a kit installed elsewhere)"},
    {"kQZStatusNoService", "the file-manager service or the session bus is not reachable"},
    {"kQZStatusListUnreadable", "the keyword list cannot be read"},
    {"kQZStatusListNotWritten", "the keyword list could not be written"},
    {"kQZStatusExists", "the keyword list already has that keyword"},
    {"kQZStatusNotDeletable", "the keyword may not be removed from the keyword list"},
    {"kQZStatusQuerySyntax", "the query does not parse"},
    {"kQZStatusDamaged", "the file is damaged; it was left as it was"},
    {"kQZStatusCancelled", "cancelled"},
    {"kQZStatusSomeFailed", "some of the items failed"},
};

// A host may pass a status newer than this library (or any int, from C):
// its bits are read as they are, never as a value of the enum.
const StatusText *find(const QZStatus &status) {
  static_assert(sizeof(QZStatus) == sizeof(unsigned));
  unsigned index = 0;
  std::memcpy(&index, &status, sizeof index);
  // One comparison covers both ends, as a negative int read as unsigned is far beyond the table.
  // With 22 entries, 21 is the last index that gives an entry and 22 gives null.
  return index < sizeof kStatuses / sizeof kStatuses[0] ? &kStatuses[index] : nullptr;
}

}  // namespace

// Several errno values share a status, so the way back to the number is lost.
extern "C" QZStatus QZStatusFromErrno(int errorNumber) {
  switch (errorNumber) {
  case 0:
    return kQZStatusOK;
  case EINVAL:
  case EFAULT:
  case ENAMETOOLONG:
  case EBADF:
    return kQZStatusInvalidArgument;
  case EILSEQ:
    return kQZStatusInvalidKeyword;
  case ENOENT:
  case ENOTDIR:
  case ENODATA:
    return kQZStatusNotFound;
  case EACCES:
  case EPERM:
    return kQZStatusPermissionDenied;
  case EBUSY:
  case EAGAIN:
  case ETIMEDOUT:
  case EDEADLK:
    return kQZStatusBusy;
  case ESTALE:
    return kQZStatusStale;
  // Where the two names have the same value, a second case label would not compile, hence the
  // condition around it.
  case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
  case EOPNOTSUPP:
#endif
    return kQZStatusNotSupported;
  // A value too large for its place counts as lack of space, like a full disk or an exhausted
  // quota.
  case ENOSPC:
  case EDQUOT:
  case E2BIG:
  case ERANGE:
    return kQZStatusNoSpace;
  case EROFS:
    return kQZStatusReadOnly;
  case ENOMEM:
    return kQZStatusNoMemory;
  case EEXIST:
    return kQZStatusExists;
  case ECANCELED:
  case EINTR:
    return kQZStatusCancelled;
  case ECONNREFUSED:
  case EHOSTUNREACH:
  case ENOTCONN:
    return kQZStatusNoService;
  // Any number not listed, a negative one included, ends here.
  default:
    return kQZStatusIOError;
  }
}

// An unknown status is translated as well, since its text has a row of its own in the table.
extern "C" const char *QZStatusMessage(QZStatus status) {
  const StatusText *entry = find(status);
  return qzk::engine::translate(entry != nullptr ? entry->message : "unknown status");
}

// Names are identifiers and stay untranslated; the pointer is to static text and is not to be
// freed.
extern "C" const char *QZStatusName(QZStatus status) {
  const StatusText *entry = find(status);
  return entry != nullptr ? entry->name : "kQZStatusUnknown";
}

#include "CommentStore.h"

#include "ServiceErrors.h"
#include "foundation/ExtendedAttributes.h"

#include <cerrno>

namespace qz::finder {

OSErr errorForErrno(int error) {
  switch (error) {
  case EACCES:
  case EPERM:
    return kAccessDenied;
  case EROFS:
    return kWriteProtected;
  case ENOSPC:
  case EDQUOT:
  case E2BIG:
    return kDiskFull;
  case ENOTSUP:
    return kNoCommentsHere;
  case ENOENT:
  case ENOTDIR:
    return kNoSuchItem;
  case ENAMETOOLONG:
    return kBadName;
  default:
    return kIOError;
  }
}

OSErr readComment(const std::string &posixPath, std::string *bytes) {
  bytes->clear();
  // Probe the size, read, and start again when the value grew in between.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = QZLGetXattr(posixPath.c_str(), kCommentAttribute, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) {
        return noErr;  // no comment, or a file system that keeps none
      }
      return errorForErrno(errno);
    }
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t read =
        QZLGetXattr(posixPath.c_str(), kCommentAttribute, value.data(), value.size());
    if (read >= 0) {
      value.resize(static_cast<size_t>(read));
      *bytes = std::move(value);
      return noErr;
    }
    if (errno == ENODATA) {
      return noErr;  // removed in between
    }
    if (errno != ERANGE) {
      return errorForErrno(errno);
    }
  }
  return kIOError;
}

OSErr writeComment(const std::string &posixPath, bool isLink, const std::string &bytes) {
  // The platform's write and remove calls follow a final link; a link's
  // target is another item, whose comment must stay as it is.
  if (isLink) {
    return kAccessDenied;
  }
  if (bytes.empty()) {
    if (QZRemoveXattr(posixPath.c_str(), kCommentAttribute) != 0 && errno != ENODATA) {
      // A file system without user attributes holds no comment to remove.
      return errno == ENOTSUP ? static_cast<OSErr>(noErr) : errorForErrno(errno);
    }
    return noErr;
  }
  if (QZSetXattr(posixPath.c_str(), kCommentAttribute, bytes.data(), bytes.size(), 0) != 0) {
    return errorForErrno(errno);
  }
  return noErr;
}

}  // namespace qz::finder

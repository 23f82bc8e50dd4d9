// The error numbers qz-finder answers in a reply's 'errn', one table for the
// whole service. Each is the Mac code of the same meaning, so that callers
// that know those codes read them as they expect.
#pragma once

#include "carbon/AEDataModel.h"
#include "carbon/Files.h"

namespace qz::finder {

enum ServiceError : OSErr {
  // A read or write failed for a reason none of the others names (EIO...).
  kIOError = -36,  // ioErr
  // The file system has no room for the comment (ENOSPC, EDQUOT), or the
  // comment is larger than an attribute may be (E2BIG).
  kDiskFull = -34,  // dskFulErr
  // The HFS path names no mounted volume.
  kNoSuchVolume = -35,  // nsvErr
  // The HFS path is not one qz-finder can use: empty, holding a NUL, an
  // empty component or a component "." or "..", too long, or not mapping
  // back to itself from the POSIX path it leads to.
  kBadName = -37,  // bdNamErr
  // Nothing exists at the path.
  kNoSuchItem = fnfErr,  // -43
  // The item's file system is mounted read-only (EROFS).
  kWriteProtected = -44,  // wPrErr
  // The item's file system keeps no user attributes (ENOTSUP), so it can
  // hold no comment.
  kNoCommentsHere = -61,  // wrPermErr
  // The comment cannot be converted: new text with an unpaired surrogate
  // (UTF-8 cannot carry it), new 'data' that are no text, or a stored
  // comment that is not well-formed UTF-8 (it is answered by no text rather
  // than a corrupted one).
  kCannotConvert = errAECoercionFail,  // -1700
  // A parameter the event needs is missing ('----', or 'data' of 'setd').
  kMissingParameter = errAEDescNotFound,  // -1701
  // The event, the property, the class of item or the key form is not one
  // qz-finder handles (only the comment 'comt' of a 'file' or 'cfol' by
  // 'name', in the service itself).
  kNotHandled = errAEEventNotHandled,  // -1708
  // The direct object, or its container, is not an object specifier, or
  // lacks one of its keys.
  kNotAnObjectSpecifier = -1727,  // errAENotAnObjSpec
  // The item exists but is not of the class asked for: 'file' names a
  // folder, or 'cfol' something that is not one.
  kWrongClass = -1728,  // errAENoSuchObject
  // The comment may not be read or written (EACCES, EPERM), including a
  // symbolic link, which Linux lets carry no user attributes.
  kAccessDenied = -5000,  // afpAccessDenied
};

}  // namespace qz::finder

// Comments as the freedesktop attribute user.xdg.comment (UTF-8), the one
// that file managers show.
#pragma once

#include "corefoundation/CFBase.h"

#include <string>

namespace qz::finder {

// The name given to the platform's attribute calls, which add "user.".
inline constexpr const char kCommentAttribute[] = "xdg.comment";

// The stored comment of the item at the POSIX path, as raw bytes; empty for
// an item without one (also on a file system without user attributes). A
// symbolic link's own attribute is read, never its target's.
OSErr readComment(const std::string &posixPath, std::string *bytes);
// Stores the comment; empty text removes the attribute, so an item without a
// comment is left without one. isLink: the item is a symbolic link, which
// cannot carry one on Linux (answered kAccessDenied without touching the
// link's target).
OSErr writeComment(const std::string &posixPath, bool isLink, const std::string &bytes);

// The service's error number for an errno of the attribute calls.
OSErr errorForErrno(int error);

}  // namespace qz::finder

// The UTF-8 form of a POSIX path held in a string, for the appkit files.
#pragma once

#include "corefoundation/CFRef.h"

#include <string>

namespace qz::appkit {

// False when path is null or empty, holds U+0000 (its C form would name
// another file) or an unpaired surrogate (UTF-8 cannot carry it).
inline bool posixPath(CFStringRef path, std::string &utf8) {
  if (path == nullptr) {
    return false;
  }
  const CFIndex length = CFStringGetLength(path);
  for (CFIndex i = 0; i < length; ++i) {
    if (CFStringGetCharacterAtIndex(path, i) == 0) {
      return false;
    }
  }
  bool ok = false;
  utf8 = qz::toUTF8(path, &ok);
  return ok && !utf8.empty();
}

}  // namespace qz::appkit

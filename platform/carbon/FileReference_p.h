// What file URLs (FileURLs.cpp) need of file references beyond the public calls: the path
// and the kind of the item, found with the one status call of the resolution.
// Internal to the platform layer.
#pragma once

#include "carbon/Files.h"
#include "corefoundation/FilePath_p.h"

#include <string>

namespace qz::files {

// The absolute POSIX path of the item ref names (UTF-8 as the file system
// holds it) and whether it is a directory. errFSBadFSRef when ref is not a
// reference or its item is gone or replaced.
OSStatus resolve(const FSRef &ref, std::string &path, bool *isDirectory);

}  // namespace qz::files

// What the file reference calls need of URLs beyond the public calls.
// Internal to the platform layer.
#pragma once

#include "CFURL.h"

#include <string>

namespace qz::cf {

// A URL of an absolute path that is clean already (as a file reference
// resolves it: no "." or "..", no doubled or final slashes), taken as it is.
CFURLRef makeResolvedFileURL(std::string path, bool isDirectory);

// The URL's absolute path (folded, without a final '/' except for the root).
const std::string &fileURLPath(CFURLRef url);

}  // namespace qz::cf

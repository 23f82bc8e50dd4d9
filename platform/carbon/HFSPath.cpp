/*
 * Both path conversions answer nullopt for every input, the empty string included.
 */
#include "carbon/HFSPath_p.h"

namespace qz::hfs {

std::optional<std::string> posixToHFS(const std::string & /*posixPath*/) { return std::nullopt; }

std::optional<std::string> hfsToPOSIX(const std::string & /*hfsPath*/) { return std::nullopt; }

}  // namespace qz::hfs

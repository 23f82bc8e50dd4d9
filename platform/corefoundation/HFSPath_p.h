// HFS-style paths of POSIX paths, and back: "Volume:folder:item", where the
// volume is the mount the path lies on, and a ':' inside a POSIX name shows
// as '/' (and back). Internal to the platform layer; CFURL uses it.
#pragma once

#include <optional>
#include <string>

namespace qz::hfs {

// The HFS path of an absolute POSIX path (UTF-8), without a trailing ':';
// nullopt when it cannot be named.
std::optional<std::string> posixToHFS(const std::string &posixPath);
// The absolute POSIX path of an HFS path (UTF-8); nullopt when no mounted
// volume has its name, or a component is "." or "..".
std::optional<std::string> hfsToPOSIX(const std::string &hfsPath);

}  // namespace qz::hfs

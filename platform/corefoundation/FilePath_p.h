// Absolute paths as file URLs and file references keep them. Internal to
// the platform layer.
#pragma once

#include <string>

namespace qz::files {

// The absolute form of a path (against the current directory), with
// doubled slashes, "." components and final slashes removed. ".." stays: it
// may climb out of a symbolic link. Empty when the current directory cannot
// be found.
std::string absolutePath(const std::string &path);

// Whether an absolute path has a ".." component.
bool climbs(const std::string &absolute);
// Replaces the folder part of an absolute path by the real folder it names
// (symbolic links and ".." resolved by the file system), keeping the final
// component as it is, so the path names the item itself without climbing.
// False when the folder does not exist.
bool resolveClimbs(std::string &absolute);

}  // namespace qz::files

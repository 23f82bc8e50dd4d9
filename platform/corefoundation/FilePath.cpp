// Absolute paths, folded as file URLs and file references keep them.
#include "FilePath_p.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace qz::files {

std::string absolutePath(const std::string &path) {
  std::string joined;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      return {};
    }
    joined = cwd;
    joined += '/';
  }
  joined += path;
  std::string out;
  out.reserve(joined.size());
  size_t i = 0;
  while (i < joined.size()) {
    while (i < joined.size() && joined[i] == '/') {
      ++i;
    }
    const size_t end = std::min(joined.find('/', i), joined.size());
    const std::string_view component(joined.data() + i, end - i);
    if (!component.empty() && component != ".") {
      out += '/';
      out += component;
    }
    i = end;
  }
  return out.empty() ? std::string("/") : out;
}

bool climbs(const std::string &absolute) {
  for (size_t at = absolute.find("/.."); at != std::string::npos;
       at = absolute.find("/..", at + 1)) {
    if (at + 3 == absolute.size() || absolute[at + 3] == '/') {
      return true;
    }
  }
  return false;
}

bool resolveClimbs(std::string &absolute) {
  // The folder part goes through the file system, so a ".." after a
  // symbolic link climbs from where the link leads; the item itself (a
  // final symbolic link included) keeps its own name.
  const size_t slash = absolute.rfind('/');
  std::string folder = slash == 0 ? std::string("/") : absolute.substr(0, slash);
  std::string name = absolute.substr(slash + 1);
  if (name == "..") {
    folder = absolute;
    name.clear();
  }
  char real[PATH_MAX];
  if (::realpath(folder.c_str(), real) == nullptr) {
    return false;
  }
  std::string joined = real;
  if (!name.empty()) {
    if (joined.back() != '/') {
      joined += '/';
    }
    joined += name;
  }
  absolute = std::move(joined);
  return true;
}

}  // namespace qz::files

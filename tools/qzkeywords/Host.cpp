// How qzkeywords sets itself up as a host of the component: its main bundle
// (the folder of its translations) and, run from a build tree, the build's
// own staged kit (no install needed).

#include "Tool.h"
#include "corefoundation/CFBundle.h"
#include "foundation/Paths.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qzk {
namespace {

std::string executableFolder() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) {
    return {};
  }
  std::string path(buffer, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool isFolder(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether both paths name the same existing folder (one status call each,
// where comparing canonical paths asks about every component of both).
bool isSameFolder(const std::string &one, const std::string &other) {
  struct stat a {};
  struct stat b {};
  return ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && S_ISDIR(a.st_mode) &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string realPath(const std::string &path) {
  char *resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return {};
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The canonical path of the folder at path, or empty when there is none:
// the kernel's name for the folder once it is opened (three calls, where
// realpath() asks about every component of the path), realpath() where
// /proc is not there.
std::string realFolder(const std::string &path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  char buffer[PATH_MAX];
  const ssize_t length =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
  ::close(fd);
  if (length > 0 && static_cast<size_t>(length) < sizeof buffer && buffer[0] == '/') {
    return std::string(buffer, static_cast<size_t>(length));
  }
  return realPath(path);
}

}  // namespace

void startUp() {
  const std::string bin = executableFolder();
  // Installed, the resources lie at the same place relative to the
  // executable as in the build tree (bin/ and share/qzkeywords).
  for (const std::string &candidate :
       {bin + "/" QZ_RESOURCES_FROM_BIN, bin + "/../share/qzkeywords"}) {
    if (const std::string folder = bin.empty() ? std::string() : realFolder(candidate);
        !folder.empty()) {
      QZBundleSetMainBundlePath(qz::makeString(folder).get());
      break;
    }
  }
  // The embedded default: the executable of a build tree uses that build's
  // staged kit unless the caller names a root of their own.
  const char *root = std::getenv(QZ_ROOT_ENV);
  const bool rootGiven = root != nullptr && root[0] != '\0';
  if (!rootGiven && !bin.empty() && isSameFolder(bin, QZ_BUILD_BIN_DIR) &&
      isFolder(QZ_STAGED_KIT)) {
    QZSetSystemRoot(qz::makeString(QZ_STAGING_ROOT).get());
  }
}

bool requireKit() {
  const auto kit = qz::adopt(QZCopyKitBundlePath());
  const std::string path = qz::toUTF8(kit.get());
  if (!path.empty() && isFolder(path + "/Contents")) {
    return true;
  }
  // The variable that moves the kit is named either way: an install made
  // with it set is found only while it stays set.
  const char *root = std::getenv(QZ_ROOT_ENV);
  if (root != nullptr && root[0] != '\0') {
    printError(tr("the kit is not installed (no kit bundle at {path}, under {variable}={root})",
                  {{"path", path}, {"variable", QZ_ROOT_ENV}, {"root", root}}));
  } else {
    printError(tr("the kit is not installed (no kit bundle at {path}; a kit installed with "
                  "{variable} set is found only while {variable} names its root)",
                  {{"path", path}, {"variable", QZ_ROOT_ENV}}));
  }
  return false;
}

}  // namespace qzk

#include "Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "corefoundation/CFRef.h"

namespace {

std::mutex rootLock;
std::string hostRoot;  // empty: not set by the host

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

CFStringRef QZCopyHomeDirectory(void) {
  const char *home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return CFStringCreateWithCString(kCFAllocatorDefault, home, kCFStringEncodingUTF8);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return nullptr;
  }
  return CFStringCreateWithCString(kCFAllocatorDefault, found->pw_dir, kCFStringEncodingUTF8);
}

CFStringRef QZStringCreateByAppendingPathComponent(CFStringRef base, CFStringRef component) {
  if (base == nullptr || component == nullptr) {
    return nullptr;
  }
  const CFIndex baseLength = CFStringGetLength(base);
  const CFIndex componentLength = CFStringGetLength(component);
  const UniChar *baseUnits = CFStringGetCharactersPtr(base);
  const UniChar *componentUnits = CFStringGetCharactersPtr(component);
  CFIndex baseEnd = baseLength;
  while (baseEnd > 1 && baseUnits[baseEnd - 1] == '/') {
    --baseEnd;
  }
  CFIndex componentStart = 0;
  while (baseEnd > 0 && componentStart < componentLength &&
         componentUnits[componentStart] == '/') {
    ++componentStart;
  }
  CFMutableStringRef joined = CFStringCreateMutable(kCFAllocatorDefault, 0);
  CFStringAppendCharacters(joined, baseUnits, baseEnd);
  if (componentStart < componentLength) {
    if (baseEnd > 0 && baseUnits[baseEnd - 1] != '/') {
      const UniChar slash = '/';
      CFStringAppendCharacters(joined, &slash, 1);
    }
    CFStringAppendCharacters(joined, componentUnits + componentStart,
                             componentLength - componentStart);
  }
  return joined;
}

void QZSetSystemRoot(CFStringRef root) {
  std::string text = root != nullptr ? qz::toUTF8(root) : std::string();
  const std::lock_guard<std::mutex> guard(rootLock);
  hostRoot = std::move(text);
}

CFStringRef QZCopySystemRoot(void) {
  std::string root;
  {
    const std::lock_guard<std::mutex> guard(rootLock);
    root = hostRoot;
  }
  if (root.empty()) {
    // secure_getenv: a set-user-id or otherwise privileged host is never
    // relocated by its caller's environment.
    const char *fromEnvironment = ::secure_getenv(QZ_ROOT_ENV);
    if (fromEnvironment != nullptr) {
      root = fromEnvironment;
    }
  }
  if (root.empty()) {
    root = "/";
  }
  return qz::makeString(withoutTrailingSlashes(root)).release();
}

CFStringRef QZCopyFixedSystemPath(CFStringRef fixedPath) {
  if (fixedPath == nullptr) {
    return nullptr;
  }
  const auto root = qz::adopt(QZCopySystemRoot());
  if (!root) {
    return nullptr;
  }
  if (CFStringGetLength(root.get()) == 1) {
    return CFStringCreateCopy(kCFAllocatorDefault, fixedPath);
  }
  return QZStringCreateByAppendingPathComponent(root.get(), fixedPath);
}

CFStringRef QZCopyKitBundlePath(void) { return QZCopyFixedSystemPath(CFSTR(QZ_KIT_FIXED_PATH)); }

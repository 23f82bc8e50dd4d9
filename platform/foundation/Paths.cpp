/*
 * Works out the user's home directory, the system root that fixed paths hang from, and the joined
 * paths below it. Each exported function runs its Body function through qz::guarded, with null as
 * the fallback answer where a string is returned. The kit bundle path goes through the fixed path
 * function, which fetches the root and joins the two. The only shared state is the host's root,
 * read afresh on each call, so a change reaches later calls but not strings already handed out,
 * which their callers must release.
 */
#include "Paths.h"

#include "corefoundation/CFRef.h"
#include "corefoundation/Guarded_p.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::mutex rootLock;
std::string hostRoot;  // empty: not set by the host

// The size test keeps a lone slash: "/srv//" becomes "/srv", but "///" stops at "/", the
// one-character root that QZCopyFixedSystemPathBody tests for.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

static CFStringRef QZCopyHomeDirectoryBody(void) {
  const char *home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return CFStringCreateWithCString(kCFAllocatorDefault, home, kCFStringEncodingUTF8);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to give; the lookup then starts with 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles, from 16384 at most six times to 1
  // MiB. The entry's strings point into this buffer, which must outlive the use of pw_dir.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return nullptr;
  }
  return CFStringCreateWithCString(kCFAllocatorDefault, found->pw_dir, kCFStringEncodingUTF8);
}

static CFStringRef QZStringCreateByAppendingPathComponentBody(CFStringRef base,
                                                              CFStringRef component) {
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
  // An empty base keeps the component's leading slashes, so "" and "/x" give "/x", still absolute.
  while (baseEnd > 0 && componentStart < componentLength && componentUnits[componentStart] == '/') {
    ++componentStart;
  }
  CFMutableStringRef joined = CFStringCreateMutable(kCFAllocatorDefault, 0);
  CFStringAppendCharacters(joined, baseUnits, baseEnd);
  // A component that is empty or all slashes adds nothing: "/a/" and "/" give "/a". The base ends
  // in a slash here only when it is "/", and then no second one is added.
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

static void QZSetSystemRootBody(CFStringRef root) {
  // Null or empty text withdraws the host's choice, so the environment and then "/" apply again.
  std::string text = root != nullptr ? qz::toUTF8(root) : std::string();
  const std::lock_guard<std::mutex> guard(rootLock);
  hostRoot = std::move(text);
}

static CFStringRef QZCopySystemRootBody(void) {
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

static CFStringRef QZCopyFixedSystemPathBody(CFStringRef fixedPath) {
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

static CFStringRef QZCopyKitBundlePathBody(void) {
  return QZCopyFixedSystemPath(CFSTR(QZ_KIT_FIXED_PATH));
}

// The exported functions: their bodies above, guarded.
CFStringRef QZCopyHomeDirectory(void) {
  return qz::guarded<CFStringRef>(nullptr, [&] { return QZCopyHomeDirectoryBody(); });
}

CFStringRef QZStringCreateByAppendingPathComponent(CFStringRef base, CFStringRef component) {
  return qz::guarded<CFStringRef>(
      nullptr, [&] { return QZStringCreateByAppendingPathComponentBody(base, component); });
}

void QZSetSystemRoot(CFStringRef root) {
  qz::guarded([&] { QZSetSystemRootBody(root); });
}

CFStringRef QZCopySystemRoot(void) {
  return qz::guarded<CFStringRef>(nullptr, [&] { return QZCopySystemRootBody(); });
}

CFStringRef QZCopyFixedSystemPath(CFStringRef fixedPath) {
  return qz::guarded<CFStringRef>(nullptr, [&] { return QZCopyFixedSystemPathBody(fixedPath); });
}

CFStringRef QZCopyKitBundlePath(void) {
  return qz::guarded<CFStringRef>(nullptr, [&] { return QZCopyKitBundlePathBody(); });
}

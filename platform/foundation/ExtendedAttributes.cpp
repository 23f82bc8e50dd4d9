// The one place that includes <sys/xattr.h> and knows the user. prefix.
#include "ExtendedAttributes.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

// getxattrat (Linux 6.13) is newer than the C library's headers here.
#if !defined(SYS_getxattrat) && defined(__x86_64__)
#define SYS_getxattrat 464
#endif

namespace {

constexpr char kNamespace[] = "user.";
constexpr size_t kNamespaceLength = sizeof(kNamespace) - 1;

// "name" becomes "user.name" in a buffer of the system's largest name, so
// the hot path allocates nothing.
class PrefixedName {
public:
  explicit PrefixedName(const char *name) {
    if (name == nullptr) {
      errno = EINVAL;
      return;
    }
    const size_t length = strlen(name);
    if (length > XATTR_NAME_MAX - kNamespaceLength) {
      errno = ERANGE;  // what the system answers for a name too long
      return;
    }
    memcpy(buffer_, kNamespace, kNamespaceLength);
    memcpy(buffer_ + kNamespaceLength, name, length + 1);
    ok_ = true;
  }
  bool ok() const { return ok_; }
  const char *get() const { return buffer_; }

private:
  char buffer_[XATTR_NAME_MAX + 1];
  bool ok_ = false;
};

#ifdef SYS_getxattrat
// The kernel's struct xattr_args (its first version).
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Whether the kernel has getxattrat: unknown until the first call answers.
enum : int { kAtUnknown = 0, kAtPresent = 1, kAtAbsent = 2 };
std::atomic<int> atSupport{kAtUnknown};
#endif

bool checkPath(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

ssize_t QZGetXattr(const char *path, const char *name, void *value, size_t size) {
  const PrefixedName full(name);
  if (!checkPath(path) || !full.ok()) {
    return -1;
  }
  return getxattr(path, full.get(), value, size);
}

ssize_t QZLGetXattr(const char *path, const char *name, void *value, size_t size) {
  const PrefixedName full(name);
  if (!checkPath(path) || !full.ok()) {
    return -1;
  }
  return lgetxattr(path, full.get(), value, size);
}

ssize_t QZFGetXattr(int fd, const char *name, void *value, size_t size) {
  const PrefixedName full(name);
  if (!full.ok()) {
    return -1;
  }
  return fgetxattr(fd, full.get(), value, size);
}

ssize_t QZLGetXattrAt(int folder, const char *entry, const char *path, const char *name,
                      void *value, size_t size) {
  const PrefixedName full(name);
  if (entry == nullptr || !full.ok()) {
    if (entry == nullptr) {
      errno = EINVAL;
    }
    return -1;
  }
  if (entry[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
#ifdef SYS_getxattrat
  const int support = atSupport.load(std::memory_order_relaxed);
  if (support != kAtAbsent) {
    // The kernel takes the size as 32 bits: more than that is never needed
    // (values are far smaller), so a larger buffer is offered as the most.
    XattrArgs args{reinterpret_cast<uintptr_t>(value),
                   static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size), 0};
    const long got = ::syscall(SYS_getxattrat, folder, entry, AT_SYMLINK_NOFOLLOW, full.get(),
                               &args, sizeof args);
    if (got >= 0 || errno != ENOSYS) {
      // Stored once: walking threads call this for every file, and a store
      // on each call would bounce the flag's cache line between their cores.
      if (support == kAtUnknown) {
        atSupport.store(kAtPresent, std::memory_order_relaxed);
      }
      return static_cast<ssize_t>(got);
    }
    atSupport.store(kAtAbsent, std::memory_order_relaxed);
  }
#endif
  if (path == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return lgetxattr(path, full.get(), value, size);
}

int QZSetXattr(const char *path, const char *name, const void *value, size_t size, int options) {
  const PrefixedName full(name);
  if (!checkPath(path) || !full.ok()) {
    return -1;
  }
  int flags = 0;
  switch (options) {
  case 0:
    break;
  case kQZXattrCreate:
    flags = XATTR_CREATE;
    break;
  case kQZXattrReplace:
    flags = XATTR_REPLACE;
    break;
  default:
    errno = EINVAL;
    return -1;
  }
  return setxattr(path, full.get(), value, size, flags);
}

int QZRemoveXattr(const char *path, const char *name) {
  const PrefixedName full(name);
  if (!checkPath(path) || !full.ok()) {
    return -1;
  }
  return removexattr(path, full.get());
}

ssize_t QZListXattr(const char *path, char *list, size_t size) {
  if (!checkPath(path)) {
    return -1;
  }
  if (list == nullptr && size != 0) {
    errno = EINVAL;
    return -1;
  }
  // The full list (every namespace) is read and filtered; it may grow
  // between the size query and the read, so grow and retry on ERANGE.
  char *all = nullptr;
  ssize_t allLength = 0;
  for (;;) {
    const ssize_t needed = listxattr(path, nullptr, 0);
    if (needed <= 0) {
      // The list may have changed since an earlier round: drop its buffer.
      const int saved = errno;
      free(all);
      errno = saved;
      return needed < 0 ? -1 : 0;
    }
    char *grown = static_cast<char *>(realloc(all, static_cast<size_t>(needed)));
    if (grown == nullptr) {
      free(all);
      errno = ENOMEM;
      return -1;
    }
    all = grown;
    allLength = listxattr(path, all, static_cast<size_t>(needed));
    if (allLength >= 0) {
      break;
    }
    if (errno != ERANGE) {
      const int saved = errno;
      free(all);
      errno = saved;
      return -1;
    }
  }

  size_t written = 0;
  bool tooSmall = false;
  for (ssize_t at = 0; at < allLength;) {
    const char *entry = all + at;
    const size_t entryLength = strnlen(entry, static_cast<size_t>(allLength - at));
    at += static_cast<ssize_t>(entryLength) + 1;
    if (entryLength <= kNamespaceLength || strncmp(entry, kNamespace, kNamespaceLength) != 0) {
      continue;
    }
    const size_t shortLength = entryLength - kNamespaceLength;
    if (list != nullptr) {
      if (written + shortLength + 1 > size) {
        tooSmall = true;
        break;
      }
      memcpy(list + written, entry + kNamespaceLength, shortLength);
      list[written + shortLength] = '\0';
    }
    written += shortLength + 1;
  }
  free(all);
  if (tooSmall) {
    errno = ERANGE;
    return -1;
  }
  return static_cast<ssize_t>(written);
}

char *QZCopyLinkTarget(const char *path) {
  if (!checkPath(path)) {
    return nullptr;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    return nullptr;
  }
  if (!S_ISLNK(st.st_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  return realpath(path, nullptr);
}

}  // extern "C"

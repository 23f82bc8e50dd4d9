#include "FileManager.h"

#include "corefoundation/CFDate.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/FileIO_p.h"
#include "corefoundation/Guarded_p.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the CFDate epoch.
constexpr int64_t kDateEpochOffset = 978307200;
constexpr int64_t kNanosecondsPerSecond = 1000000000;

CFStringRef typeName(mode_t mode) {
  switch (mode & S_IFMT) {
  case S_IFREG:
    return CFSTR(kQZFileTypeRegular);
  case S_IFDIR:
    return CFSTR(kQZFileTypeDirectory);
  case S_IFLNK:
    return CFSTR(kQZFileTypeSymbolicLink);
  case S_IFCHR:
    return CFSTR(kQZFileTypeCharacterSpecial);
  case S_IFBLK:
    return CFSTR(kQZFileTypeBlockSpecial);
  case S_IFSOCK:
    return CFSTR(kQZFileTypeSocket);
  default:
    return CFSTR(kQZFileTypeUnknown);
  }
}

void setNumber(CFMutableDictionaryRef attributes, CFStringRef key, int64_t value) {
  auto number = qz::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
  CFDictionarySetValue(attributes, key, number.get());
}

CFAbsoluteTime absoluteTime(int64_t nanoseconds) {
  return static_cast<double>(nanoseconds / kNanosecondsPerSecond - kDateEpochOffset) +
         static_cast<double>(nanoseconds % kNanosecondsPerSecond) / 1e9;
}

// A whole number from a CFNumber; false when value is not an integer number.
bool integerOf(const void *value, int64_t &out) {
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) {
    return false;
  }
  const auto number = static_cast<CFNumberRef>(value);
  if (CFNumberIsFloatType(number)) {
    double real = 0;
    CFNumberGetValue(number, kCFNumberFloat64Type, &real);
    if (real != std::floor(real)) {
      return false;
    }
  }
  return CFNumberGetValue(number, kCFNumberSInt64Type, &out) != 0;
}

// The modification time to write: the exact one read with the attributes
// while their date still is the one it was read with, else the date.
bool modificationTime(CFDictionaryRef attributes, timespec &out, bool &given) {
  const void *date = CFDictionaryGetValue(attributes, CFSTR(kQZFileModificationDate));
  const void *exact = CFDictionaryGetValue(attributes, CFSTR(kQZFileModificationTimeNanoseconds));
  given = date != nullptr || exact != nullptr;
  if (!given) {
    return true;
  }
  int64_t nanoseconds = 0;
  const bool haveExact = integerOf(exact, nanoseconds);
  if (date != nullptr) {
    if (CFGetTypeID(date) != CFDateGetTypeID()) {
      return false;
    }
    const CFAbsoluteTime at = CFDateGetAbsoluteTime(static_cast<CFDateRef>(date));
    if (!haveExact || absoluteTime(nanoseconds) != at) {
      const double seconds = std::floor(at);
      const double since1970 = seconds + static_cast<double>(kDateEpochOffset);
      if (!(since1970 > -9.2e9 && since1970 < 9.2e9)) {
        return false;
      }
      out.tv_sec = static_cast<time_t>(since1970);
      out.tv_nsec = static_cast<long>(std::llround((at - seconds) * 1e9));
      if (out.tv_nsec >= kNanosecondsPerSecond) {
        out.tv_sec += 1;
        out.tv_nsec -= kNanosecondsPerSecond;
      }
      return true;
    }
  } else if (!haveExact) {
    return false;
  }
  int64_t seconds = nanoseconds / kNanosecondsPerSecond;
  int64_t rest = nanoseconds % kNanosecondsPerSecond;
  if (rest < 0) {
    rest += kNanosecondsPerSecond;
    seconds -= 1;
  }
  out.tv_sec = static_cast<time_t>(seconds);
  out.tv_nsec = static_cast<long>(rest);
  return true;
}

}  // namespace

static Boolean QZFileManagerMovePathBody(CFStringRef from, CFStringRef to) {
  const auto source = qz::fileio::pathOf(from);
  const auto target = qz::fileio::pathOf(to);
  if (!source || !target) {
    return false;
  }
  if (::renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return false;
  }
  // The file system does not know the flag: link then unlink, which never
  // replaces either (folders cannot be moved this way).
  if (::link(source->c_str(), target->c_str()) != 0) {
    return false;
  }
  if (::unlink(source->c_str()) != 0) {
    ::unlink(target->c_str());
    return false;
  }
  return true;
}

static CFMutableDictionaryRef attributesOf(const struct stat &info) {
  CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(attributes, CFSTR(kQZFileType), typeName(info.st_mode));
  setNumber(attributes, CFSTR(kQZFilePosixPermissions), info.st_mode & 07777);
  setNumber(attributes, CFSTR(kQZFileOwnerAccountID), info.st_uid);
  setNumber(attributes, CFSTR(kQZFileGroupOwnerAccountID), info.st_gid);
  setNumber(attributes, CFSTR(kQZFileSize), info.st_size);
  const int64_t nanoseconds =
      static_cast<int64_t>(info.st_mtim.tv_sec) * kNanosecondsPerSecond + info.st_mtim.tv_nsec;
  setNumber(attributes, CFSTR(kQZFileModificationTimeNanoseconds), nanoseconds);
  auto date = qz::adopt(CFDateCreate(kCFAllocatorDefault, absoluteTime(nanoseconds)));
  CFDictionarySetValue(attributes, CFSTR(kQZFileModificationDate), date.get());
  return attributes;
}

static CFMutableDictionaryRef QZFileManagerCopyAttributesAtPathBody(CFStringRef path,
                                                                    Boolean traverseLink) {
  const auto file = qz::fileio::pathOf(path);
  struct stat info {};
  if (!file || (traverseLink ? ::stat(file->c_str(), &info) : ::lstat(file->c_str(), &info)) != 0) {
    return nullptr;
  }
  return attributesOf(info);
}

// What a dictionary read by QZFileManagerCopyAttributesAtPath says of the
// item, as the stat fields the write compares with; false when it lacks any.
static bool statOf(CFDictionaryRef read, struct stat &info) {
  int64_t owner = 0;
  int64_t group = 0;
  int64_t permissions = 0;
  int64_t nanoseconds = 0;
  const void *type = CFDictionaryGetValue(read, CFSTR(kQZFileType));
  if (type == nullptr || CFGetTypeID(type) != CFStringGetTypeID() ||
      !integerOf(CFDictionaryGetValue(read, CFSTR(kQZFileOwnerAccountID)), owner) ||
      !integerOf(CFDictionaryGetValue(read, CFSTR(kQZFileGroupOwnerAccountID)), group) ||
      !integerOf(CFDictionaryGetValue(read, CFSTR(kQZFilePosixPermissions)), permissions) ||
      !integerOf(CFDictionaryGetValue(read, CFSTR(kQZFileModificationTimeNanoseconds)),
                 nanoseconds) ||
      owner < 0 || group < 0 || permissions < 0 || permissions > 07777) {
    return false;
  }
  const auto typeString = static_cast<CFStringRef>(type);
  mode_t kind = 0;
  if (CFEqual(typeString, CFSTR(kQZFileTypeSymbolicLink))) {
    kind = S_IFLNK;
  } else if (CFEqual(typeString, CFSTR(kQZFileTypeDirectory))) {
    kind = S_IFDIR;
  } else if (CFEqual(typeString, CFSTR(kQZFileTypeRegular))) {
    kind = S_IFREG;
  } else {
    return false;  // the other kinds are compared with the item itself
  }
  info = {};
  info.st_mode = kind | static_cast<mode_t>(permissions);
  info.st_uid = static_cast<uid_t>(owner);
  info.st_gid = static_cast<gid_t>(group);
  int64_t seconds = nanoseconds / kNanosecondsPerSecond;
  int64_t rest = nanoseconds % kNanosecondsPerSecond;
  if (rest < 0) {
    rest += kNanosecondsPerSecond;
    seconds -= 1;
  }
  info.st_mtim.tv_sec = static_cast<time_t>(seconds);
  info.st_mtim.tv_nsec = static_cast<long>(rest);
  return true;
}

// Writes what of attributes differs from the item, which is compared with
// read when given (what the caller read of it, unchanged since), else with
// what lstat finds.
static Boolean changeAttributes(CFDictionaryRef attributes, CFDictionaryRef read,
                                CFStringRef path) {
  const auto file = qz::fileio::pathOf(path);
  struct stat info {};
  if (attributes == nullptr || !file) {
    return false;
  }
  if ((read == nullptr || !statOf(read, info)) && ::lstat(file->c_str(), &info) != 0) {
    return false;
  }
  bool ok = true;
  const void *ownerValue = CFDictionaryGetValue(attributes, CFSTR(kQZFileOwnerAccountID));
  const void *groupValue = CFDictionaryGetValue(attributes, CFSTR(kQZFileGroupOwnerAccountID));
  if (ownerValue != nullptr || groupValue != nullptr) {
    int64_t owner = -1;
    int64_t group = -1;
    if ((ownerValue != nullptr && (!integerOf(ownerValue, owner) || owner < 0)) ||
        (groupValue != nullptr && (!integerOf(groupValue, group) || group < 0))) {
      ok = false;
    } else {
      // Only what differs is set: a change of owner or group, even to the
      // same one, takes away the file's capabilities and set-id bits.
      const auto newOwner = owner >= 0 && static_cast<uid_t>(owner) != info.st_uid
                                ? static_cast<uid_t>(owner)
                                : static_cast<uid_t>(-1);
      const auto newGroup = group >= 0 && static_cast<gid_t>(group) != info.st_gid
                                ? static_cast<gid_t>(group)
                                : static_cast<gid_t>(-1);
      if (newOwner != static_cast<uid_t>(-1) || newGroup != static_cast<gid_t>(-1)) {
        // The mode to compare with below is the one after the change.
        if (::lchown(file->c_str(), newOwner, newGroup) != 0 ||
            ::lstat(file->c_str(), &info) != 0) {
          ok = false;
        }
      }
    }
  }
  // After the owner: a change of owner clears the set-id bits.
  if (const void *value = CFDictionaryGetValue(attributes, CFSTR(kQZFilePosixPermissions))) {
    int64_t mode = 0;
    if (!integerOf(value, mode) || mode < 0 || mode > 07777) {
      ok = false;
    } else if (!S_ISLNK(info.st_mode) && static_cast<mode_t>(mode) != (info.st_mode & 07777) &&
               ::fchmodat(AT_FDCWD, file->c_str(), static_cast<mode_t>(mode),
                          AT_SYMLINK_NOFOLLOW) != 0) {
      // A mode that is already right is not set again: set by an owner who
      // is not in the file's group, it would lose its setgid bit.
      // A symbolic link has no permissions of its own on Linux; the flag
      // keeps a link put in place since the lstat from being followed.
      ok = false;
    }
  }
  timespec modified{};
  bool timeGiven = false;
  if (!modificationTime(attributes, modified, timeGiven)) {
    ok = false;
  } else if (timeGiven &&
             (modified.tv_sec != info.st_mtim.tv_sec || modified.tv_nsec != info.st_mtim.tv_nsec)) {
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    if (::utimensat(AT_FDCWD, file->c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    }
  }
  return ok;
}

static Boolean QZFileManagerChangeAttributesAtPathBody(CFDictionaryRef attributes,
                                                       CFStringRef path) {
  return changeAttributes(attributes, nullptr, path);
}

// The exported functions: their bodies above, guarded.
static bool isFolder(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

static Boolean QZFileManagerCreateDirectoryAtPathBody(CFStringRef path, Boolean withIntermediates,
                                                      UInt16 permissions) {
  const auto folder = qz::fileio::pathOf(path);
  if (!folder || folder->empty()) {
    return false;
  }
  const auto mode = static_cast<mode_t>(permissions & 07777);
  if (withIntermediates) {
    // Each parent in turn, from the top; one that exists already is fine.
    for (size_t slash = folder->find('/', 1); slash != std::string::npos;
         slash = folder->find('/', slash + 1)) {
      const std::string parent = folder->substr(0, slash);
      if (::mkdir(parent.c_str(), mode) == 0) {
        qz::fileio::giveFolderToParentOwner(parent);
      } else if (errno != EEXIST) {
        return false;
      }
    }
  }
  if (::mkdir(folder->c_str(), mode) == 0) {
    qz::fileio::giveFolderToParentOwner(*folder);
    return true;
  }
  return errno == EEXIST && isFolder(*folder);
}

Boolean QZFileManagerCreateDirectoryAtPath(CFStringRef path, Boolean withIntermediates,
                                           UInt16 permissions) {
  return qz::guarded<Boolean>(false, [&] {
    return QZFileManagerCreateDirectoryAtPathBody(path, withIntermediates, permissions);
  });
}

Boolean QZFileManagerMovePath(CFStringRef from, CFStringRef to) {
  return qz::guarded<Boolean>(false, [&] { return QZFileManagerMovePathBody(from, to); });
}

CFMutableDictionaryRef QZFileManagerCopyAttributesAtPath(CFStringRef path, Boolean traverseLink) {
  return qz::guarded<CFMutableDictionaryRef>(
      nullptr, [&] { return QZFileManagerCopyAttributesAtPathBody(path, traverseLink); });
}

CFMutableDictionaryRef QZFileManagerCopyAttributesOfStatus(const struct stat *status) {
  return qz::guarded<CFMutableDictionaryRef>(
      nullptr, [&] { return status != nullptr ? attributesOf(*status) : nullptr; });
}

Boolean QZFileManagerChangeAttributesAtPathFrom(CFDictionaryRef attributes, CFDictionaryRef read,
                                                CFStringRef path) {
  return qz::guarded<Boolean>(false, [&] { return changeAttributes(attributes, read, path); });
}

Boolean QZFileManagerChangeAttributesAtPath(CFDictionaryRef attributes, CFStringRef path) {
  return qz::guarded<Boolean>(
      false, [&] { return QZFileManagerChangeAttributesAtPathBody(attributes, path); });
}

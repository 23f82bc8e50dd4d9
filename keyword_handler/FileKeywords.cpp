// Tagging single files by path, through the bound kit entry points.
#include "corefoundation/CFRef.h"
#include "corefoundation/CFURL.h"
#include "foundation/FileManager.h"
#include "foundation/ItemLock.h"
#include "keyword_handler/KeywordList_p.h"
#include "keyword_handler/QZKeywordHandler.h"
#include "kit/KeywordValue.h"

#include <errno.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>

namespace {

// A file reference for the item at path (a final symbolic link names the
// link); false when path is absent or nothing exists there.
bool makeFileRef(CFStringRef path, FSRef &ref) {
  if (path == nullptr) {
    return false;
  }
  const auto url = qz::adopt(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path, kCFURLPOSIXPathStyle, false));
  return url && CFURLGetFSRef(url.get(), &ref);
}

// Writes the item's attributes back as the reference found them (a final
// symbolic link not followed), so that the item keeps type, permissions,
// owner, group and modification date across the kit's attribute write,
// which changes none of them. The set written back is also what the write
// compares with: only what differs (nothing) is set, and the item is not
// examined again. A reference without them has them read from the item.
void rewriteAttributes(const FSRef &ref, CFStringRef path) {
  struct stat status {};
  const auto attributes = qz::adopt(QZFSRefGetStatus(&ref, &status) == noErr
                                        ? QZFileManagerCopyAttributesOfStatus(&status)
                                        : QZFileManagerCopyAttributesAtPath(path, false));
  if (attributes) {
    QZFileManagerChangeAttributesAtPathFrom(attributes.get(), attributes.get(), path);
  }
}

// The lock the kit's writes of this file take (on the item a final
// symbolic link leads to), so that a test of the file's keywords and the
// write that follows it are one step for every other writer. The kit's
// entry points re-enter it. Held: nothing, with errno set (EBUSY when
// another writer kept it for the whole wait, ESTALE when the path names
// another item than the reference by now).
qz::ItemLock lockFile(const FSRef &ref) {
  uint64_t device = 0;
  uint64_t inode = 0;
  UInt32 type = 0;
  char path[PATH_MAX];
  if (QZFSRefGetIdentity(&ref, &device, &inode, &type) != noErr) {
    errno = ENOENT;
    return {};
  }
  if (FSRefMakePath(&ref, reinterpret_cast<UInt8 *>(path), sizeof path) != noErr) {
    errno = ESTALE;  // gone, or replaced by another file
    return {};
  }
  if (type != S_IFLNK) {
    return qz::ItemLock::identified(path, device, inode);  // the item the reference was made for
  }
  return qz::ItemLock::path(path);
}

// The reference of the item at path, made under the lock of the item the
// path names: a lock taken by path follows a file that a writer replaces
// meanwhile (another export, an editor's save) to the new file, so the
// reference is of the file that is there once the lock is held. Nothing,
// with errno set, when the path names nothing or the lock cannot be had.
bool lockedFileRef(CFStringRef path, FSRef &ref, qz::ItemLock &lock) {
  bool ok = false;
  const std::string utf8 = path != nullptr ? qz::toUTF8(path, &ok) : std::string();
  if (!ok || utf8.empty()) {
    return false;
  }
  qz::ItemLock held = qz::ItemLock::path(utf8.c_str());
  if (!held || !makeFileRef(path, ref)) {
    return false;
  }
  // Nested in the hold above, unless another program put a file of its own
  // at the path in between: then that one is locked (or ESTALE).
  lock = lockFile(ref);
  return lock.held();
}

// lockedFileRef, with errno saying why not: EINVAL for an absent path, else
// the lock's errno, else ENOENT (nothing at the path).
bool lockedFileRefTelling(CFStringRef path, FSRef &ref, qz::ItemLock &lock) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  errno = 0;
  if (lockedFileRef(path, ref, lock)) {
    return true;
  }
  if (errno == 0) {
    errno = ENOENT;
  }
  return false;
}

// Whether the stored value can be read as keywords (or there is none), so
// that "the file does not carry the keyword" is true; errno says why not.
bool valueIsReadable(const char *path) {
  int error = 0;
  switch (QZCopyKeywordValue(path, nullptr, nullptr, &error)) {
  case kQZKeywordValueNone:
  case kQZKeywordValueText:
    return true;
  case kQZKeywordValueNotUTF8:
    errno = EILSEQ;
    return false;
  case kQZKeywordValueUnreadable:
    break;
  }
  errno = error;
  return false;
}

// A failed status of the kit as errno (255, nothing written, has none; the
// kit's ESTALE, a reference gone stale since it was made, stays).
bool failedWith(UInt8 status) {
  errno = status != 255 ? status : (errno == ESTALE ? ESTALE : 0);
  return false;
}

// False with errno set to error.
bool refused(int error) {
  errno = error;
  return false;
}

// True with errno 0, as the header promises after a success.
bool done() {
  errno = 0;
  return true;
}

// Why there is no file reference for path: EINVAL for an absent path, else
// ENOENT (nothing there, or a path that does not convert).
int noReferenceError(CFStringRef path) {
  return path == nullptr ? EINVAL : ENOENT;
}

// Whether one of the keywords equals keyword without regard to letter
// case, as the kit's HasKeyword compares them.
bool hasKeywordIn(CFArrayRef keywords, CFStringRef keyword) {
  const CFIndex count = keywords != nullptr ? CFArrayGetCount(keywords) : 0;
  for (CFIndex i = 0; i < count; ++i) {
    const void *element = CFArrayGetValueAtIndex(keywords, i);
    if (element != nullptr && CFGetTypeID(element) == CFStringGetTypeID() &&
        CFStringCompare(static_cast<CFStringRef>(element), keyword, kCFCompareCaseInsensitive) ==
            kCFCompareEqualTo) {
      return true;
    }
  }
  return false;
}

// More removals than a value can hold keywords: a bound for the loop that
// takes out every stored occurrence.
constexpr int kMostRemovals = 65536;

}  // namespace

bool QZKeywordHandler::fileHasKeyword(const FSRef &ref, CFStringRef keyword) const {
  return m_fpHasKeyword != nullptr && keyword != nullptr && m_fpHasKeyword(ref, keyword) != 0;
}

bool QZKeywordHandler::isKitBound() const {
  return m_fpAddKeywordToFile != nullptr && m_fpRemoveKeywordFromFile != nullptr &&
         m_fpGetKeywordsForFile != nullptr && m_fpHasKeyword != nullptr;
}

bool QZKeywordHandler::isKeywordStorable(CFStringRef keyword) {
  return QZKeywordStringIsStorable(keyword) != 0;
}

bool QZKeywordHandler::addKeyword_toFile(CFStringRef keyword, CFStringRef path) {
  if (m_fpAddKeywordToFile == nullptr) {
    return refused(ENOENT);  // no kit
  }
  FSRef ref;
  if (keyword == nullptr) {
    return refused(EINVAL);
  }
  qz::ItemLock lock;
  if (!lockedFileRefTelling(path, ref, lock)) {
    return false;
  }
  // The kit appends without looking: this test, under the same hold of the
  // lock as the append, keeps a keyword (in any letter case) from being
  // stored twice.
  if (fileHasKeyword(ref, keyword)) {
    return done();
  }
  if (const UInt8 status = m_fpAddKeywordToFile(ref, keyword); status != 0) {
    return failedWith(status);
  }
  rewriteAttributes(ref, path);
  return done();
}

bool QZKeywordHandler::addKeyword_toFile_unlessCarried(CFStringRef keyword, CFStringRef path,
                                                       bool (*carries)(CFArrayRef, void *),
                                                       void *context, bool *written) {
  if (written != nullptr) {
    *written = false;
  }
  if (m_fpAddKeywordToFile == nullptr || m_fpGetKeywordsForFile == nullptr) {
    return refused(ENOENT);  // no kit
  }
  FSRef ref;
  if (keyword == nullptr || carries == nullptr) {
    return refused(EINVAL);
  }
  qz::ItemLock lock;
  if (!lockedFileRefTelling(path, ref, lock)) {
    return false;
  }
  // The kit's test is its reading of the keywords and a comparison without
  // regard to letter case: the same reading serves the caller's test.
  const auto keywords = qz::adopt(m_fpGetKeywordsForFile(ref));
  // The caller's test is asked first, and always: what it finds, it knows.
  if (carries(keywords.get(), context) || hasKeywordIn(keywords.get(), keyword)) {
    return done();
  }
  if (const UInt8 status = m_fpAddKeywordToFile(ref, keyword); status != 0) {
    return failedWith(status);
  }
  rewriteAttributes(ref, path);
  if (written != nullptr) {
    *written = true;
  }
  return done();
}

bool QZKeywordHandler::removeKeyword_fromFile(CFStringRef keyword, CFStringRef path) {
  if (m_fpRemoveKeywordFromFile == nullptr) {
    return refused(ENOENT);  // no kit
  }
  FSRef ref;
  if (keyword == nullptr) {
    return refused(EINVAL);
  }
  qz::ItemLock lock;
  if (!lockedFileRefTelling(path, ref, lock)) {
    return false;
  }
  if (!fileHasKeyword(ref, keyword)) {
    // Not found in a value that does not read as keywords proves nothing.
    char resolved[PATH_MAX];
    if (FSRefMakePath(&ref, reinterpret_cast<UInt8 *>(resolved), sizeof resolved) != noErr) {
      errno = ENOENT;
      return false;
    }
    return valueIsReadable(resolved) && done();
  }
  // Each removal takes out the first occurrence; a value stored by another
  // program may hold the keyword more than once.
  bool gone = false;
  for (int removals = 0; !gone && removals < kMostRemovals; ++removals) {
    if (const UInt8 status = m_fpRemoveKeywordFromFile(ref, keyword); status != 0) {
      return failedWith(status);
    }
    gone = !fileHasKeyword(ref, keyword);
  }
  rewriteAttributes(ref, path);
  return gone ? done() : refused(EBUSY);  // another program kept adding it
}

qz::CFRef<CFArrayRef> QZKeywordHandler::keywordsForFile(CFStringRef path) const {
  if (m_fpGetKeywordsForFile == nullptr) {
    errno = ENOENT;  // no kit
    return nullptr;
  }
  FSRef ref;
  if (!makeFileRef(path, ref)) {
    errno = noReferenceError(path);
    return nullptr;
  }
  return qz::adopt(m_fpGetKeywordsForFile(ref));  // errno as the kit's entry point sets it
}

bool QZKeywordHandler::file_hasKeyword(CFStringRef path, CFStringRef keyword) const {
  if (m_fpHasKeyword == nullptr) {
    return refused(ENOENT);  // no kit
  }
  if (keyword == nullptr) {
    return refused(EINVAL);
  }
  FSRef ref;
  if (!makeFileRef(path, ref)) {
    return refused(noReferenceError(path));
  }
  return fileHasKeyword(ref, keyword);  // errno as the kit's entry point sets it
}

bool QZKeywordHandler::isFavorite(CFStringRef path) const {
  const auto keywords = keywordsForFile(path);
  if (!keywords) {
    return false;
  }
  const CFIndex count = CFArrayGetCount(keywords.get());
  for (CFIndex i = 0; i < count; ++i) {
    const void *element = CFArrayGetValueAtIndex(keywords.get(), i);
    if (element != nullptr && CFGetTypeID(element) == CFStringGetTypeID() &&
        qz::keywords::sameString(static_cast<CFStringRef>(element), CFSTR("Favorites"))) {
      return true;
    }
  }
  return false;
}

bool QZKeywordHandler::isKeywordFavorite(CFStringRef keyword) const {
  return qz::keywords::sameString(keyword, CFSTR("Favorites"));
}

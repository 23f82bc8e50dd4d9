// The keyword attribute store: the only code that touches a file's keyword
// attribute. Each operation resolves its file reference to a path, then makes
// a short fixed sequence of attribute calls on it, with the probe attribute
// written and removed around the access.
#include "corefoundation/CFRef.h"
#include "foundation/ExtendedAttributes.h"
#include "foundation/ItemLock.h"
#include "kit/QZKeywordsKit.h"

#include <algorithm>
#include <errno.h>
#include <limits.h>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

constexpr char kKeywordAttribute[] = "QZKeywords";
constexpr char kProbeAttribute[] = "qztempkey";
constexpr char kProbeValue[] = "qztempvalue";
constexpr size_t kProbeValueSize = sizeof(kProbeValue) - 1;  // no terminator
constexpr UInt8 kNothingWritten = 255;

// Owns a malloc'd block.
struct FreeDeleter {
  void operator()(void *block) const { free(block); }
};
template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// The POSIX path of a reference, resolved into a buffer of the caller's
// (no allocation on the hot path). When the reference names a symbolic
// link, the path is that of the item it leads to: the attribute reads do not
// follow links while the writes do, so without this an add through a link
// would replace the target's keywords with the one new keyword.
class ResolvedPath {
public:
  explicit ResolvedPath(const FSRef &fileRef) {
    ok_ = FSRefMakePath(&fileRef, reinterpret_cast<UInt8 *>(buffer_), sizeof buffer_) == noErr;
  }
  bool ok() const { return ok_; }
  const char *get() const { return target_ ? target_.get() : buffer_; }
  // Switches to the link's target when the path names a symbolic link;
  // false when it does not (or leads nowhere).
  bool followLink() {
    if (target_) {
      return false;
    }
    target_.reset(QZCopyLinkTarget(buffer_));
    return static_cast<bool>(target_);
  }

private:
  char buffer_[PATH_MAX];
  MallocPtr<char> target_;
  bool ok_ = false;
};

// The probe's results are never used: a read-only file, a probe left behind
// or a volume without attributes changes nothing of an operation's result.
void writeProbe(const char *path) {
  (void)QZSetXattr(path, kProbeAttribute, kProbeValue, kProbeValueSize, kQZXattrCreate);
}
void removeProbe(const char *path) {
  (void)QZRemoveXattr(path, kProbeAttribute);
}

UInt8 statusOfCall(int result) {
  return result == 0 ? 0 : static_cast<UInt8>(static_cast<unsigned>(errno) % 256U);
}

enum class StoredState {
  Missing,     // no attribute, an empty value, or none possible on this file
  Text,        // a value that decodes as UTF-8
  Unreadable,  // a value that exists but cannot be read or is not UTF-8
};

struct Stored {
  StoredState state = StoredState::Missing;
  // The size query gave a size above 0 and a buffer for it was had, so the
  // value itself was read (whatever the read then gave).
  bool sized = false;
  qz::CFRef<CFStringRef> text;
};

// The keyword value (no-follow): size query, then a read with that size.
Stored readStoredText(const char *path) {
  Stored stored;
  const ssize_t size = QZLGetXattr(path, kKeywordAttribute, nullptr, 0);
  if (size < 0) {
    // ENODATA is the missing attribute; ENOTSUP a file (or file system) that
    // cannot have one. Anything else may hide a value.
    if (errno != ENODATA && errno != ENOTSUP) {
      stored.state = StoredState::Unreadable;
    }
    return stored;
  }
  if (size == 0) {
    return stored;
  }
  MallocPtr<UInt8> buffer(static_cast<UInt8 *>(malloc(static_cast<size_t>(size) + 1)));
  if (!buffer) {
    stored.state = StoredState::Unreadable;
    return stored;
  }
  stored.sized = true;
  const ssize_t read =
      QZLGetXattr(path, kKeywordAttribute, buffer.get(), static_cast<size_t>(size));
  if (read < 0) {
    stored.state = StoredState::Unreadable;  // e.g. ERANGE: it grew meanwhile
    return stored;
  }
  if (read == 0) {
    return stored;
  }
  stored.text =
      qz::adopt(CFStringCreateWithBytes(nullptr, buffer.get(), read, kCFStringEncodingUTF8, false));
  stored.state = stored.text ? StoredState::Text : StoredState::Unreadable;
  return stored;
}

// The file keyword array of the value at path: probe written, value read,
// probe removed, value split. Null when there is no readable value.
CFArrayRef readKeywordArray(const char *path) {
  writeProbe(path);
  const ssize_t size = QZLGetXattr(path, kKeywordAttribute, nullptr, 0);
  MallocPtr<UInt8> buffer;
  ssize_t read = 0;
  if (size > 0) {
    buffer.reset(static_cast<UInt8 *>(malloc(static_cast<size_t>(size) + 1)));
    if (buffer) {
      read = QZLGetXattr(path, kKeywordAttribute, buffer.get(), static_cast<size_t>(size));
    }
  }
  removeProbe(path);
  if (read <= 0) {
    return nullptr;
  }
  auto text =
      qz::adopt(CFStringCreateWithBytes(nullptr, buffer.get(), read, kCFStringEncodingUTF8, false));
  if (!text) {
    return nullptr;
  }
  // Every piece is kept: "Beach;Sun;" gives Beach, Sun and an empty last one.
  return CFStringCreateArrayBySeparatingStrings(nullptr, text.get(), CFSTR(";"));
}

bool containsZeroUnit(CFStringRef text) {
  const CFIndex length = CFStringGetLength(text);
  if (const UniChar *units = CFStringGetCharactersPtr(text)) {
    return std::find(units, units + length, UniChar{0}) != units + length;
  }
  UniChar chunk[256];
  for (CFIndex at = 0; at < length; at += 256) {
    const CFIndex count = std::min<CFIndex>(256, length - at);
    CFStringGetCharacters(text, CFRangeMake(at, count), chunk);
    if (std::find(chunk, chunk + count, UniChar{0}) != chunk + count) {
      return true;
    }
  }
  return false;
}

// Writes text as the keyword value (options 0, links followed). A text that
// does not convert to UTF-8, or holds U+0000 (the stored size is the length
// of the zero-terminated text, so the value would be cut short), writes
// nothing.
UInt8 writeValue(const char *path, CFStringRef text) {
  if (containsZeroUnit(text)) {
    return kNothingWritten;
  }
  MallocPtr<char> bytes(GetCStringFromCFString(text));
  if (!bytes) {
    return kNothingWritten;
  }
  return statusOfCall(QZSetXattr(path, kKeywordAttribute, bytes.get(), strlen(bytes.get()), 0));
}

// Whether the reference was made for a symbolic link (known from the
// reference itself: nothing is looked up).
bool isLink(const FSRef &fileRef) {
  UInt32 type = 0;
  return QZFSRefGetIdentity(&fileRef, nullptr, nullptr, &type) == noErr && type == S_IFLNK;
}

// Serialises the read-modify-write of one file's value with every other
// writer, in this process and others, through the item lock of the
// platform layer (held on the file itself). A path that names a symbolic
// link switches to the link's target first: the value is read there, where
// the writes go. No lock (another writer kept it for the whole wait, EBUSY;
// the path names another item by now, ESTALE; nothing there any more):
// nothing is written, and errno gives the status.
qz::ItemLock lockForWriting(const FSRef &fileRef, ResolvedPath &path) {
  if (!isLink(fileRef)) {
    uint64_t device = 0;
    uint64_t inode = 0;
    (void)QZFSRefGetIdentity(&fileRef, &device, &inode, nullptr);
    // the item the reference was made for, and only that one
    return qz::ItemLock::identified(path.get(), device, inode);
  }
  (void)path.followLink();
  return qz::ItemLock::path(path.get());
}

UInt8 statusOfFailedLock() {
  // A file replaced or removed since its reference was resolved is a
  // reference that no longer resolves (errno stays ESTALE or ENOENT).
  if (errno == ESTALE || errno == ENOENT) {
    return kNothingWritten;
  }
  return errno > 0 && errno < 255 ? static_cast<UInt8>(errno) : kNothingWritten;
}

}  // namespace

extern "C" {

char *GetCStringFromCFString(CFStringRef str) {
  if (str == nullptr) {
    return nullptr;
  }
  const CFIndex length = CFStringGetLength(str);
  if (length == 0) {
    return nullptr;
  }
  const CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  char *buffer = static_cast<char *>(calloc(static_cast<size_t>(size), 1));
  if (buffer == nullptr) {
    return nullptr;
  }
  if (!CFStringGetCString(str, buffer, size, kCFStringEncodingUTF8)) {
    free(buffer);
    return nullptr;
  }
  return buffer;
}

char *GetPathOfFSRef(FSRef fileRef) {
  const ResolvedPath path(fileRef);
  return path.ok() ? strdup(path.get()) : nullptr;
}

UInt8 AddKeywordToXAttr(FSRef fileRef, CFStringRef keyword) {
  ResolvedPath path(fileRef);
  if (!path.ok() || keyword == nullptr) {
    return kNothingWritten;
  }
  const auto lock = lockForWriting(fileRef, path);
  if (!lock) {
    return statusOfFailedLock();
  }
  writeProbe(path.get());
  removeProbe(path.get());

  const Stored stored = readStoredText(path.get());
  // Replacing a value that is there but unreadable would destroy another
  // writer's keywords: leave it alone.
  if (stored.state == StoredState::Unreadable) {
    return kNothingWritten;
  }
  qz::CFRef<CFStringRef> newText;
  if (stored.state == StoredState::Text && CFStringGetLength(stored.text.get()) > 0) {
    // Only another writer makes a value without the final separator; the
    // separator goes in first, so the two keywords are not fused.
    const bool terminated = CFStringHasSuffix(stored.text.get(), CFSTR(";"));
    newText = qz::adopt(CFStringCreateWithFormat(nullptr, nullptr,
                                                 terminated ? CFSTR("%@%@;") : CFSTR("%@;%@;"),
                                                 stored.text.get(), keyword));
  } else {
    newText = qz::adopt(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@;"), keyword));
  }
  if (!newText) {
    return kNothingWritten;
  }
  return writeValue(path.get(), newText.get());
}

UInt8 RemoveKeywordFromXAttr(FSRef fileRef, CFStringRef keyword) {
  ResolvedPath path(fileRef);
  if (!path.ok() || keyword == nullptr) {
    return kNothingWritten;
  }
  const auto lock = lockForWriting(fileRef, path);
  if (!lock) {
    return statusOfFailedLock();
  }
  writeProbe(path.get());
  removeProbe(path.get());

  const Stored stored = readStoredText(path.get());
  if (!stored.sized) {
    return kNothingWritten;  // no value, an empty one, or none that can be read
  }
  qz::CFRef<CFMutableStringRef> working;
  if (stored.state == StoredState::Text) {
    working = qz::adopt(CFStringCreateMutableCopy(nullptr, 0, stored.text.get()));
  }
  // The array is read anew, inside this operation's lock (the reading
  // operation takes none, so there is no second lock on the file). A value
  // that did not read or decode as text is read this way too, as by every
  // removal, and then nothing is written.
  const auto keywords = qz::adopt(readKeywordArray(path.get()));
  if (!keywords || !working) {
    return kNothingWritten;
  }

  const CFIndex count = CFArrayGetCount(keywords.get());
  CFIndex matchStart = 0;  // in UTF-16 units of the value
  CFIndex match = kCFNotFound;
  CFIndex total = count - 1;  // the separators
  for (CFIndex i = 0; i < count; ++i) {
    const auto element = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keywords.get(), i));
    const CFIndex elementLength = CFStringGetLength(element);
    if (match == kCFNotFound &&
        CFStringCompare(element, keyword, kCFCompareCaseInsensitive) == kCFCompareEqualTo) {
      match = i;
    }
    if (match == kCFNotFound) {
      matchStart += elementLength + 1;
    }
    total += elementLength;
  }
  if (match == kCFNotFound) {
    return kNothingWritten;
  }
  const auto matched = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keywords.get(), match));
  const CFIndex matchedLength = CFStringGetLength(matched);
  // The empty keyword is never removed; and a writer that ignores the lock
  // may have changed the value between the two reads, in which case the
  // positions do not fit the working copy.
  if (matchedLength == 0 || total != CFStringGetLength(working.get())) {
    return kNothingWritten;
  }
  // One keyword and one separator go: the separator after the first
  // element (when one follows), else the one before the element.
  const CFRange cut = match == 0 ? CFRangeMake(0, matchedLength + (count > 1 ? 1 : 0))
                                 : CFRangeMake(matchStart - 1, matchedLength + 1);
  CFStringReplace(working.get(), cut, CFSTR(""));

  if (CFStringGetLength(working.get()) == 0) {
    return statusOfCall(QZRemoveXattr(path.get(), kKeywordAttribute));
  }
  return writeValue(path.get(), working.get());
}

CFArrayRef GetKeywordsFromXAttr(FSRef fileRef) {
  ResolvedPath path(fileRef);
  if (!path.ok()) {
    return nullptr;
  }
  CFArrayRef keywords = readKeywordArray(path.get());
  // A symbolic link has no keyword value of its own: read what it leads to,
  // where the writes put the keywords.
  if (keywords == nullptr && isLink(fileRef) && path.followLink()) {
    keywords = readKeywordArray(path.get());
  }
  return keywords;
}

}  // extern "C"

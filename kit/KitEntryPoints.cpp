// The kit entry points: a file-level vocabulary over the keyword attribute
// store, bound by name from the kit bundle's executable.
#include "corefoundation/CFRef.h"
#include "kit/QZKeywordsKit.h"

#include <errno.h>
#include <string.h>
#include <vector>

namespace {

// A CFSTR constant, so callers pass it on without releasing it.
CFStringRef favoriteKeyword() {
  return CFSTR("Favorite");
}

// errno as the header promises it after a writing entry point: 0 for done
// and for "nothing written", the status for a failed call, ESTALE kept
// where the reference no longer resolved (the store returns at once then,
// with the errno of the resolution).
UInt8 told(UInt8 status) {
  const int error = errno;
  if (status == 0) {
    errno = 0;
  } else if (status != 255) {
    errno = status;
  } else {
    errno = error == ESTALE ? ESTALE : 0;
  }
  return status;
}

// The same for an answer that is absent or false.
void toldAbsent() {
  errno = errno == ESTALE ? ESTALE : 0;
}

bool isStorableUnit(UniChar unit) {
  return unit != u';' && unit >= 0x20 && unit != 0x7F;
}

}  // namespace

extern "C" {

UInt8 AddKeywordToFile(FSRef fileRef, CFStringRef keyword) {
  errno = 0;
  return told(AddKeywordToXAttr(fileRef, keyword));
}

UInt8 RemoveKeywordFromFile(FSRef fileRef, CFStringRef keyword) {
  errno = 0;
  return told(RemoveKeywordFromXAttr(fileRef, keyword));
}

CFArrayRef GetKeywordsForFile(FSRef fileRef) {
  errno = 0;
  CFArrayRef keywords = GetKeywordsFromXAttr(fileRef);
  if (keywords != nullptr) {
    errno = 0;
  } else {
    toldAbsent();
  }
  return keywords;
}

// Appends without asking IsFavorite first: two calls store "Favorite;Favorite;", and one
// UnmarkAsFavorite then leaves the file still a favourite.
UInt8 MarkAsFavorite(FSRef fileRef) {
  return AddKeywordToFile(fileRef, favoriteKeyword());
}

UInt8 UnmarkAsFavorite(FSRef fileRef) {
  return RemoveKeywordFromFile(fileRef, favoriteKeyword());
}

Boolean IsFavorite(FSRef fileRef) {
  return HasKeyword(fileRef, favoriteKeyword());
}

Boolean HasKeyword(FSRef fileRef, CFStringRef keyword) {
  if (keyword == nullptr) {
    errno = 0;
    return false;
  }
  const auto keywords = qz::adopt(GetKeywordsForFile(fileRef));
  if (!keywords) {
    return false;  // errno as GetKeywordsForFile left it
  }
  const CFIndex count = CFArrayGetCount(keywords.get());
  for (CFIndex i = 0; i < count; ++i) {
    const auto element = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keywords.get(), i));
    if (CFStringCompare(element, keyword, kCFCompareCaseInsensitive) == kCFCompareEqualTo) {
      return true;
    }
  }
  return false;
}

Boolean QZKeywordStringIsStorable(CFStringRef keyword) {
  if (keyword == nullptr) {
    return false;
  }
  const CFIndex length = CFStringGetLength(keyword);
  if (length == 0) {
    return false;
  }
  std::vector<UniChar> units(static_cast<size_t>(length));
  CFStringGetCharacters(keyword, CFRangeMake(0, length), units.data());
  for (size_t i = 0; i < units.size(); ++i) {
    const UniChar unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return false;  // no UTF-8 form
      }
      ++i;
    } else if ((unit >= 0xDC00 && unit <= 0xDFFF) || !isStorableUnit(unit)) {
      return false;
    }
  }
  return true;
}

Boolean QZKeywordIsStorable(const char *utf8) {
  if (utf8 == nullptr) {
    return false;
  }
  // Only well-formed UTF-8 makes a string.
  const auto keyword = qz::adopt(
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(utf8),
                              static_cast<CFIndex>(strlen(utf8)), kCFStringEncodingUTF8, false));
  return keyword && QZKeywordStringIsStorable(keyword.get());
}

}  // extern "C"

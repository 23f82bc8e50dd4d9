// The kit entry points: a file-level vocabulary over the keyword attribute
// store, bound by name from the kit bundle's executable.
#include "corefoundation/CFRef.h"
#include "kit/QZKeywordsKit.h"

namespace {

// A CFSTR constant, so callers pass it on without releasing it.
CFStringRef favoriteKeyword() {
  return CFSTR("Favorite");
}

}  // namespace

extern "C" {

UInt8 AddKeywordToFile(FSRef fileRef, CFStringRef keyword) {
  return AddKeywordToXAttr(fileRef, keyword);
}

UInt8 RemoveKeywordFromFile(FSRef fileRef, CFStringRef keyword) {
  return RemoveKeywordFromXAttr(fileRef, keyword);
}

CFArrayRef GetKeywordsForFile(FSRef fileRef) {
  return GetKeywordsFromXAttr(fileRef);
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
    return false;
  }
  // The array is the caller's to release; adopt does so on every return below.
  const auto keywords = qz::adopt(GetKeywordsForFile(fileRef));
  // Null means no readable keywords, and CFArrayGetCount must not be given it.
  if (!keywords) {
    return false;
  }
  const CFIndex count = CFArrayGetCount(keywords.get());
  for (CFIndex i = 0; i < count; ++i) {
    const auto element = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keywords.get(), i));
    // Compares whole pieces: with "Beach;Sun;" stored, "sun" matches and "Su" does not.
    if (CFStringCompare(element, keyword, kCFCompareCaseInsensitive) == kCFCompareEqualTo) {
      return true;
    }
  }
  return false;
}

}  // extern "C"

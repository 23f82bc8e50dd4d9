// Queries of the keyword list: each reads the stored list afresh and takes
// no lock (the file is always replaced whole).
#include "corefoundation/CFURL.h"
#include "keyword_handler/KeywordList_p.h"
#include "keyword_handler/QZKeywordHandler.h"

using namespace qz::keywords;

namespace {

// The entry the lookup by name finds for name in the stored list, or null.
qz::CFRef<CFDictionaryRef> lookUp(const QZKeywordHandler &handler, CFStringRef name) {
  if (name == nullptr) {
    return nullptr;
  }
  // Held in a local so the array outlives the borrowed entry taken from it below; with no stored
  // list, findByName answers kCFNotFound.
  const auto stored = handler.getCustomKeywords();
  const CFIndex found = findByName(stored.get(), name);
  // The entry is retained because the array that owns it is released on return.
  return found == kCFNotFound ? nullptr : qz::retain(entryAt(stored.get(), found));
}

// Whether entry's "AlbumID" contains albumID, letter case counting; an empty
// identifier is contained in nothing.
bool albumIDMatches(CFDictionaryRef entry, CFStringRef albumID) {
  const CFStringRef stored = stringValue(entry, k_AlbumIDKey);
  // A part is enough: stored "Roll-12" matches "Roll-1" and "12", but not "roll".
  return stored != nullptr && CFStringFind(stored, albumID, 0).location != kCFNotFound;
}

// The image of the kit resource <name>.tif, or null.
qz::CFRef<QZImageRef> kitImage(CFBundleRef kit, CFStringRef name) {
  const auto url = qz::adopt(CFBundleCopyResourceURL(kit, name, CFSTR("tif"), nullptr));
  if (!url) {
    return nullptr;
  }
  const auto path = qz::adopt(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle));
  return qz::adopt(QZImageCreateWithContentsOfFile(path.get()));
}

}  // namespace

qz::CFRef<CFDictionaryRef> QZKeywordHandler::infoForKeyword(CFStringRef name) const {
  return lookUp(*this, name);
}

// A localized name counts as present too, since the lookup also compares "Localized".
bool QZKeywordHandler::isKeywordPresent(CFStringRef name) const {
  return static_cast<bool>(lookUp(*this, name));
}

bool QZKeywordHandler::canKeywordBeDeleted(CFStringRef name) const {
  // The last argument answers for an entry without a usable flag. The temporary from lookUp lives
  // until flagValue has returned, so the borrowed pointer stays valid.
  return flagValue(lookUp(*this, name).get(), k_DeletableKey, true);
}

bool QZKeywordHandler::canKeywordBeMarked(CFStringRef name) const {
  // A missing flag means no here, whereas markableIn is declared to accept an entry without one.
  return flagValue(lookUp(*this, name).get(), k_MarkableKey, false);
}

bool QZKeywordHandler::isKeywordVisible(CFStringRef name) const {
  return flagValue(lookUp(*this, name).get(), k_VisibleKey, true);
}

qz::CFRef<CFStringRef> QZKeywordHandler::localizedKeywordFor(CFStringRef name) const {
  if (name == nullptr) {
    return nullptr;
  }
  const auto entry = lookUp(*this, name);
  // The stored name wins over the kit's translation, which is consulted only when the entry has
  // none.
  if (const CFStringRef localized = stringValue(entry.get(), k_LocalizedName)) {
    return qz::retain(localized);
  }
  if (const auto kit = openKitBundle()) {
    return kitTranslation(kit.get(), name);
  }
  return qz::retain(name);
}

bool QZKeywordHandler::isAlbumIDPresent(CFStringRef albumID) const {
  if (albumID == nullptr) {
    return false;
  }
  const auto stored = getCustomKeywords();
  // CFArrayGetCount needs a real array, so an absent list is answered here.
  if (!stored) {
    return false;
  }
  const CFIndex count = CFArrayGetCount(stored.get());
  for (CFIndex i = 0; i < count; ++i) {
    if (albumIDMatches(entryAt(stored.get(), i), albumID)) {
      return true;
    }
  }
  return false;
}

qz::CFRef<CFStringRef> QZKeywordHandler::keywordForAlbumID(CFStringRef albumID) const {
  if (albumID == nullptr) {
    return nullptr;
  }
  // Searches the factory list, unlike isAlbumIDPresent, so an identifier found only in the stored
  // list comes back unchanged.
  const auto factory = defaultKeywords();
  if (!factory) {
    return qz::retain(albumID);
  }
  const CFIndex count = CFArrayGetCount(factory.get());
  for (CFIndex i = 0; i < count; ++i) {
    const CFDictionaryRef entry = entryAt(factory.get(), i);
    if (albumIDMatches(entry, albumID)) {
      // The first match ends the search even if it has no string keyword; the result is then null,
      // not albumID.
      return qz::retain(keywordOf(entry));
    }
  }
  return qz::retain(albumID);
}

qz::CFRef<QZImageRef> QZKeywordHandler::iconForKeyword(CFStringRef keyword) const {
  const auto kit = openKitBundle();
  if (!kit) {
    return nullptr;
  }
  if (keyword != nullptr) {
    // The keyword is used as the resource name exactly as given; any null from kitImage leads to
    // the shared image below.
    if (auto own = kitImage(kit.get(), keyword)) {
      return own;
    }
  }
  return kitImage(kit.get(), CFSTR("CustomKeyword"));
}

qz::CFRef<CFArrayRef> QZKeywordHandler::viewableKeywords() const {
  // The temporary list stays alive until viewableIn returns its own array.
  return viewableIn(getCustomKeywords().get());
}

qz::CFRef<CFArrayRef> QZKeywordHandler::markableKeywords() const {
  return markableIn(getCustomKeywords().get());
}

qz::CFRef<CFArrayRef> QZKeywordHandler::visibleKeywords() const {
  return visibleIn(getCustomKeywords().get());
}

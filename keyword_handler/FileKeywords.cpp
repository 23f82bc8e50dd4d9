// Tagging single files by path, through the bound kit entry points.
#include "corefoundation/CFURL.h"
#include "foundation/FileManager.h"
#include "keyword_handler/KeywordList_p.h"
#include "keyword_handler/QZKeywordHandler.h"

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

// Reads the item's attributes without following a final symbolic link and
// writes the same set back, so that the item keeps type, permissions, owner,
// group and modification date across the kit's attribute write.
void rewriteAttributes(CFStringRef path) {
  const auto attributes = qz::adopt(QZFileManagerCopyAttributesAtPath(path, false));
  if (attributes) {
    QZFileManagerChangeAttributesAtPath(attributes.get(), path);
  }
}

}  // namespace

bool QZKeywordHandler::fileHasKeyword(const FSRef &ref, CFStringRef keyword) const {
  return m_fpHasKeyword != nullptr && keyword != nullptr && m_fpHasKeyword(ref, keyword) != 0;
}

bool QZKeywordHandler::addKeyword_toFile(CFStringRef keyword, CFStringRef path) {
  if (m_fpAddKeywordToFile == nullptr) {
    return false;
  }
  FSRef ref;
  if (keyword == nullptr || !makeFileRef(path, ref)) {
    return false;
  }
  // The kit appends without looking: this test keeps a keyword (in any
  // letter case) from being stored twice.
  if (fileHasKeyword(ref, keyword)) {
    return true;
  }
  if (m_fpAddKeywordToFile(ref, keyword) != 0) {
    return false;
  }
  rewriteAttributes(path);
  return true;
}

bool QZKeywordHandler::removeKeyword_fromFile(CFStringRef keyword, CFStringRef path) {
  if (m_fpRemoveKeywordFromFile == nullptr) {
    return false;
  }
  FSRef ref;
  if (keyword == nullptr || !makeFileRef(path, ref)) {
    return false;
  }
  if (!fileHasKeyword(ref, keyword)) {
    return true;
  }
  if (m_fpRemoveKeywordFromFile(ref, keyword) != 0) {
    return false;
  }
  rewriteAttributes(path);
  return true;
}

qz::CFRef<CFArrayRef> QZKeywordHandler::keywordsForFile(CFStringRef path) const {
  if (path == nullptr || m_fpGetKeywordsForFile == nullptr) {
    return nullptr;
  }
  FSRef ref;
  if (!makeFileRef(path, ref)) {
    return nullptr;
  }
  return qz::adopt(m_fpGetKeywordsForFile(ref));
}

bool QZKeywordHandler::file_hasKeyword(CFStringRef path, CFStringRef keyword) const {
  if (m_fpHasKeyword == nullptr || keyword == nullptr) {
    return false;
  }
  FSRef ref;
  return makeFileRef(path, ref) && fileHasKeyword(ref, keyword);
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

#include "ItemResolver.h"

#include "ServiceErrors.h"
#include "carbon/AEObjects.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFURL.h"
#include "foundation/FileManager.h"

#include <climits>
#include <string_view>

namespace qz::finder {

namespace {

// Every component must name an item by itself: an empty one ("Vol::x"
// climbs in HFS) and "." or ".." (which would climb on Linux) name none.
bool componentsAreNames(std::string_view path) {
  size_t start = 0;
  while (true) {
    const size_t end = path.find(':', start);
    const std::string_view component =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
}

}  // namespace

OSErr resolveItem(DescType itemClass, const std::string &hfsPath, ResolvedItem *item) {
  std::string_view path = hfsPath;
  // A folder's path carries one final ':'; the file's class check below
  // refuses a folder named that way as a 'file'.
  if (!path.empty() && path.back() == ':') {
    path.remove_suffix(1);
  }
  if (path.empty() || path.find('\0') != std::string_view::npos || !componentsAreNames(path)) {
    return kBadName;
  }
  CFRef<CFStringRef> hfs = makeString(path);
  if (!hfs) {
    return kBadName;
  }
  const bool wantsFolder = itemClass == cFolder;
  CFRef<CFURLRef> url = adopt(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, hfs.get(),
                                                            kCFURLHFSPathStyle, wantsFolder));
  if (!url) {
    return kNoSuchVolume;
  }
  // Only a path that the POSIX path leads back to exactly is taken, so that
  // two spellings never name one item and nothing is folded away unseen.
  CFRef<CFStringRef> back = adopt(CFURLCopyFileSystemPath(url.get(), kCFURLHFSPathStyle));
  if (!back || CFStringCompare(back.get(), hfs.get(), 0) != kCFCompareEqualTo) {
    return kBadName;
  }
  std::string posix(PATH_MAX + 1, '\0');
  if (!CFURLGetFileSystemRepresentation(url.get(), TRUE, reinterpret_cast<UInt8 *>(posix.data()),
                                        static_cast<CFIndex>(posix.size()))) {
    return kBadName;
  }
  posix.resize(std::char_traits<char>::length(posix.c_str()));

  CFRef<CFStringRef> posixString = makeString(posix);
  CFRef<CFMutableDictionaryRef> attributes =
      adopt(QZFileManagerCopyAttributesAtPath(posixString.get(), FALSE));
  if (!attributes) {
    return kNoSuchItem;
  }
  const auto type =
      static_cast<CFStringRef>(CFDictionaryGetValue(attributes.get(), CFSTR(kQZFileType)));
  const bool isFolder = type != nullptr && CFEqual(type, CFSTR(kQZFileTypeDirectory)) != FALSE;
  if (isFolder != wantsFolder) {
    return kWrongClass;
  }
  item->posixPath = std::move(posix);
  item->isLink = type != nullptr && CFEqual(type, CFSTR(kQZFileTypeSymbolicLink)) != FALSE;
  return noErr;
}

}  // namespace qz::finder

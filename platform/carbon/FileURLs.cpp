// File URLs of file references, and back: the calls of CFURL.h that take an
// FSRef live with the file references, above the URLs themselves.
#include "carbon/FileReference_p.h"
#include "carbon/Files.h"
#include "corefoundation/CFURL.h"
#include "corefoundation/CFURL_p.h"

#include <string>

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef /*alloc*/, const FSRef *fsRef) {
  if (fsRef == nullptr) {
    return nullptr;
  }
  std::string path;
  bool isDirectory = false;
  if (qz::files::resolve(*fsRef, path, &isDirectory) != noErr) {
    return nullptr;
  }
  // The reference's path is absolute and clean already, with any ".."
  // resolved by the file system when the reference was made.
  return qz::cf::makeResolvedFileURL(std::move(path), isDirectory);
}

Boolean CFURLGetFSRef(CFURLRef url, FSRef *fsRef) {
  if (url == nullptr || fsRef == nullptr) {
    return false;
  }
  return FSPathMakeRef(reinterpret_cast<const UInt8 *>(qz::cf::fileURLPath(url).c_str()), fsRef,
                       nullptr) == noErr;
}

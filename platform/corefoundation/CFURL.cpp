// File URLs: an absolute POSIX path (bytes as the file system takes them,
// UTF-8 when made from a string) and whether it names a directory.
#include "CFURL.h"

#include "CFString_p.h"
#include "CFURL_p.h"
#include "FilePath_p.h"
#include "corefoundation/HFSPath_p.h"

#include <cstring>
#include <string>

// Holds a file URL as an immutable path string plus a directory flag, and converts between that
// and POSIX or HFS text. Creation from a string goes through makeURL, which makes the path
// absolute and folds it, while makeResolvedFileURL stores its argument untouched. Equality,
// hashing and the last-component lookup work on the stored bytes without normalizing again, so
// they rely on the path being folded before construction.
struct __QZURL final : qz::cf::Object {
  __QZURL(std::string folded, bool isDirectory)
      : path(std::move(folded)), directory(isDirectory || path == "/") {}
  CFTypeID typeID() const override { return qz::cf::kURLTypeID; }
  bool equal(const Object &other) const override {
    const auto &that = static_cast<const __QZURL &>(other);
    return path == that.path && directory == that.directory;
  }
  // The directory flag is left out: equal URLs still hash alike, and two that differ only in the
  // flag merely collide.
  CFHashCode hash() const override { return std::hash<std::string>()(path); }
  void appendDescription(qz::cf::UString &out) const override {
    qz::cf::appendASCII(out, "file://");
    qz::cf::appendUTF8(out, path.data(), path.size());
    if (directory && path != "/") {
      out.push_back('/');
    }
  }

  // Absolute, folded, without a final '/' except for the root.
  const std::string path;
  const bool directory;
};

namespace {

// Folds "." components and doubled slashes of an absolute path away. A ".."
// stays: after a symbolic link it climbs from the link's target, which only
// the file system knows (a file reference resolves it).
std::string foldPath(const std::string &absolute) {
  std::string out;
  size_t i = 0;
  while (i < absolute.size()) {
    while (i < absolute.size() && absolute[i] == '/') {
      ++i;
    }
    // Without a further slash, find gives npos and min turns it into the end of the text.
    // "/a/./b//" yields "a", ".", "b" and a last empty component, so the result is "/a/b".
    const size_t end = std::min(absolute.find('/', i), absolute.size());
    const std::string_view component(absolute.data() + i, end - i);
    if (!component.empty() && component != ".") {
      out += '/';
      out += component;
    }
    i = end;
  }
  return out.empty() ? std::string("/") : out;
}

// The path must not be empty, since its first byte is read at once; the caller owns the new URL.
CFURLRef makeURL(const std::string &path, bool isDirectory) {
  std::string absolute = path[0] == '/' ? path : qz::files::absolutePath(path);
  if (absolute.empty()) {
    return nullptr;
  }
  return new __QZURL(foldPath(absolute), isDirectory);
}

}  // namespace

CFTypeID CFURLGetTypeID(void) {
  return qz::cf::kURLTypeID;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef /*alloc*/, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) {
  if (filePath == nullptr || filePath->units.empty()) {
    return nullptr;
  }
  std::string text;
  // An embedded NUL would cut the path short wherever it is later used as a C string.
  if (!qz::cf::encodeUTF8(filePath->units, text) || text.find('\0') != std::string::npos) {
    return nullptr;
  }
  switch (pathStyle) {
  case kCFURLPOSIXPathStyle:
    return makeURL(text, isDirectory);
  case kCFURLHFSPathStyle: {
    const std::optional<std::string> posix = qz::hfs::hfsToPOSIX(text);
    if (!posix || posix->empty() || (*posix)[0] != '/') {
      return nullptr;
    }
    return makeURL(*posix, isDirectory);
  }
  }
  // Reached only by a style value outside the enumeration.
  return nullptr;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle pathStyle) {
  if (url == nullptr) {
    return nullptr;
  }
  const std::string *text = &url->path;
  // Declared outside the switch because text may point into it until the decoding below.
  std::optional<std::string> hfs;
  switch (pathStyle) {
  case kCFURLPOSIXPathStyle:
    break;
  case kCFURLHFSPathStyle:
    hfs = qz::hfs::posixToHFS(url->path);
    if (!hfs) {
      return nullptr;
    }
    text = &*hfs;
    break;
  default:
    return nullptr;
  }
  qz::cf::UString units;
  // A path taken from the file system may hold bytes that are not UTF-8; such a URL has no string
  // form.
  if (!qz::cf::decodeUTF8(reinterpret_cast<const UInt8 *>(text->data()), text->size(), units)) {
    return nullptr;
  }
  return qz::cf::makeString(std::move(units));
}

Boolean CFURLHasDirectoryPath(CFURLRef url) {
  return url != nullptr && url->directory;
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean /*resolveAgainstBase*/,
                                         UInt8 *buffer, CFIndex maxBufLen) {
  // The size test leaves room for the terminator: "/a/b" needs a maxBufLen of at least 5. Ruling
  // out negative lengths first keeps the cast from making them huge.
  if (url == nullptr || buffer == nullptr || maxBufLen <= 0 ||
      url->path.size() >= static_cast<size_t>(maxBufLen)) {
    return false;
  }
  memcpy(buffer, url->path.c_str(), url->path.size() + 1);
  return true;
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
  if (url == nullptr) {
    return nullptr;
  }
  // An absolute path has a slash, so rfind succeeds; for "/" the substring starts at the end and
  // is empty.
  const size_t slash = url->path.rfind('/');
  const std::string_view last = std::string_view(url->path).substr(slash + 1);
  qz::cf::UString units;
  if (!qz::cf::decodeUTF8(reinterpret_cast<const UInt8 *>(last.data()), last.size(), units)) {
    return nullptr;
  }
  return qz::cf::makeString(std::move(units));
}

CFURLRef qz::cf::makeResolvedFileURL(std::string path, bool isDirectory) {
  return new __QZURL(std::move(path), isDirectory);
}

// The reference is valid only while the URL lives, and url must not be null.
const std::string &qz::cf::fileURLPath(CFURLRef url) {
  return url->path;
}

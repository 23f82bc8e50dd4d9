// Any bytes as an HFS path (what qz-finder receives in an object specifier)
// and as a POSIX path, mapped both ways on this process's real mount table.
// Whatever maps does so exactly: an HFS path that names an item gives an
// absolute POSIX path without empty, "." or ".." components, whose HFS form
// names the same path again; a POSIX path that has an HFS form comes back
// from it unchanged. File URLs made from either kind of path agree.
#include "corefoundation/CFRef.h"
#include "corefoundation/CFURL.h"
#include "corefoundation/HFSPath_p.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok, const char *what, const std::string &path) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s (%zu bytes)\n", what, path.size());
    std::abort();
  }
}

bool isCleanAbsolute(const std::string &posix) {
  if (posix.empty() || posix.front() != '/' || posix.find('\0') != std::string::npos) {
    return false;
  }
  if (posix == "/") {
    return true;
  }
  if (posix.back() == '/') {
    return false;
  }
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = posix.find('/', start);
    const std::string component = posix.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (end == std::string::npos) {
      return true;
    }
    start = end + 1;
  }
}

// The URL of an HFS path and its POSIX path back, through the public calls.
void throughURLs(const std::string &hfs) {
  const auto text = qz::adopt(
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(hfs.data()),
                              static_cast<CFIndex>(hfs.size()), kCFStringEncodingUTF8, FALSE));
  if (!text) {
    return;  // not UTF-8
  }
  // The text as the string holds it (a byte order mark, say, is not part of it).
  const auto held = qz::hfs::hfsToPOSIX(qz::toUTF8(text.get()));
  const auto url =
      qz::adopt(CFURLCreateWithFileSystemPath(nullptr, text.get(), kCFURLHFSPathStyle, FALSE));
  if (!url) {
    return;
  }
  check(held.has_value(), "a URL from an HFS path the mapping refuses", hfs);
  const auto hfsAgain = qz::adopt(CFURLCopyFileSystemPath(url.get(), kCFURLHFSPathStyle));
  check(static_cast<bool>(hfsAgain), "a URL from an HFS path has no HFS path", hfs);
  const auto again =
      qz::adopt(CFURLCreateWithFileSystemPath(nullptr, hfsAgain.get(), kCFURLHFSPathStyle, FALSE));
  check(static_cast<bool>(again), "an HFS path of a URL names nothing", hfs);
  const auto first = qz::adopt(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle));
  const auto second = qz::adopt(CFURLCopyFileSystemPath(again.get(), kCFURLPOSIXPathStyle));
  check(first && second && CFEqual(first.get(), second.get()),
        "a URL's HFS path names another item", hfs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);

  // The input as an HFS path.
  const auto posix = qz::hfs::hfsToPOSIX(input);
  if (posix) {
    check(isCleanAbsolute(*posix), "an HFS path maps to an unclean POSIX path", input);
    const auto hfs = qz::hfs::posixToHFS(*posix);
    check(hfs.has_value(), "a mapped POSIX path has no HFS path", input);
    check(qz::hfs::hfsToPOSIX(*hfs) == posix, "the HFS round trip names another path", input);
  }
  throughURLs(input);

  // The input as a POSIX path below the root.
  const std::string path = "/" + input;
  if (const auto hfs = qz::hfs::posixToHFS(path)) {
    std::string expected = path;
    if (expected.size() > 1 && expected.back() == '/') {
      expected.pop_back();  // a folder's final slash is not part of its name
    }
    check(isCleanAbsolute(expected), "an unclean POSIX path has an HFS path", input);
    check(qz::hfs::hfsToPOSIX(*hfs) == expected, "the POSIX round trip changes the path", input);
  }
  return 0;
}

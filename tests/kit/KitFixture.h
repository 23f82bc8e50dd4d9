// What the kit's tests share: a folder with user attributes, file
// references made the way the handler makes them, and readable views of the
// kit's results.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFURL.h"
#include "kit/QZKeywordsKit.h"

namespace qz::test {

inline constexpr char kKeywordsName[] = "user.QZKeywords";
inline constexpr char kProbeName[] = "user.qztempkey";

// A reference for the item at path through a file URL, as the handler makes
// one; fails the test when nothing exists there.
inline FSRef refFor(const std::string &path) {
  FSRef ref{};
  const auto url = qz::adopt(CFURLCreateWithFileSystemPath(nullptr, qz::makeString(path).get(),
                                                           kCFURLPOSIXPathStyle, false));
  EXPECT_TRUE(url) << "no URL for " << path;
  EXPECT_TRUE(url && CFURLGetFSRef(url.get(), &ref)) << "no file reference for " << path;
  return ref;
}

inline qz::CFRef<CFStringRef> str(const std::string &utf8) {
  auto s = qz::makeString(utf8);
  EXPECT_TRUE(s) << "ill-formed UTF-8 in a test keyword";
  return s;
}

// The elements of a file keyword array as UTF-8; nullopt for an absent one.
// Takes over the array.
inline std::optional<std::vector<std::string>> elements(CFArrayRef array) {
  const auto owned = qz::adopt(array);
  if (!owned) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    out.push_back(qz::toUTF8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, i))));
  }
  return out;
}

// A test folder on a real file system with user attributes, readable by
// the unprivileged user of runUnprivileged.
class KitTest : public ::testing::Test {
protected:
  void SetUp() override {
    QZ_REQUIRE_USER_XATTRS(dir.path());
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  // A new file, with a keyword value when one is given (stored raw).
  std::string file(const std::string &name, const std::optional<std::string> &value = {}) {
    const std::string path = dir.makeFile(name, "image");
    if (value) {
      setRawXattr(path, kKeywordsName, *value);
    }
    return path;
  }
  static std::optional<std::string> stored(const std::string &path) {
    return rawXattr(path, kKeywordsName);
  }

  TempDir dir{"kit"};
};

}  // namespace qz::test

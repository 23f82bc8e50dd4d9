// File URLs: path folding, directory form, conversions, and the way to and
// from file references.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "carbon/Files.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFURL.h"

namespace {

using qz::adopt;
using qz::CFRef;
using qz::makeString;
using qz::toUTF8;

// Makes file URLs from POSIX paths, HFS paths and file references, and checks the path, the
// directory form and the raw bytes they give back. Most tests go in through posixURL, whose
// isDirectory flag sets the directory form, and come out through posixPath. The CFURLPath tests
// only work on text and need no file to exist. The reference and HFS tests create real items in a
// TempDir, because a reference can be taken only of something that is there.
CFRef<CFURLRef> posixURL(const std::string &path, bool isDirectory) {
  return adopt(CFURLCreateWithFileSystemPath(nullptr, makeString(path).get(), kCFURLPOSIXPathStyle,
                                             isDirectory));
}

// The adopted string is a temporary that lives until the end of the full expression, long enough
// for toUTF8 to copy it. This suits only URLs whose path can be a string; the test for names that
// are not UTF-8 reads the bytes instead.
std::string posixPath(CFURLRef url) {
  return toUTF8(adopt(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle)).get());
}

// Gives an empty string when getcwd fails, which the caller must check before building an expected
// path from it.
std::string currentDirectory() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
}

// The path never ends in a slash except for the root, while the description shows the directory
// form by its final slash.
struct Folding {
  const char *given;
  bool isDirectory;
  const char *path;
  const char *description;
};

TEST(CFURLPath, PathsAreFoldedAndTheFlagDecidesTheDirectoryForm) {
  // Folding drops empty components and ".", so "/tmp//a/./b/../c" becomes "/tmp/a/b/../c". The
  // flag alone decides the directory form: "/tmp/album/" given as a file loses its slash, and
  // "/tmp/album" given as a folder gains one in the description.
  const Folding cases[] = {
      {"/tmp/photos/beach.jpg", false, "/tmp/photos/beach.jpg", "file:///tmp/photos/beach.jpg"},
      // ".." stays for the file system to resolve: after a link it climbs
      // from the link's target.
      {"/tmp//a/./b/../c", false, "/tmp/a/b/../c", "file:///tmp/a/b/../c"},
      {"/tmp/album/", true, "/tmp/album", "file:///tmp/album/"},
      {"/tmp/album", true, "/tmp/album", "file:///tmp/album/"},
      {"/tmp/album/", false, "/tmp/album", "file:///tmp/album"},
      {"/..", false, "/..", "file:///.."},
      {"/a/b/../../..", true, "/a/b/../../..", "file:///a/b/../../../"},
      {"/", false, "/", "file:///"},
      {"/caf\xC3\xA9/\xF0\x9F\x93\xB7", false, "/caf\xC3\xA9/\xF0\x9F\x93\xB7",
       "file:///caf\xC3\xA9/\xF0\x9F\x93\xB7"},
  };
  for (const auto &c : cases) {
    auto url = posixURL(c.given, c.isDirectory);
    ASSERT_TRUE(url) << c.given;
    EXPECT_EQ(posixPath(url.get()), c.path) << c.given;
    EXPECT_EQ(toUTF8(adopt(CFCopyDescription(url.get())).get()), c.description) << c.given;
    // The root is a directory whatever the flag says, hence the exception for "/".
    EXPECT_EQ(CFURLHasDirectoryPath(url.get()), c.isDirectory || std::string(c.path) == "/")
        << c.given;
  }
}

TEST(CFURLPath, RelativePathsAreTakenAgainstTheCurrentDirectory) {
  const std::string cwd = currentDirectory();
  ASSERT_FALSE(cwd.empty());
  auto url = posixURL("sub/./file.txt", false);
  ASSERT_TRUE(url);
  // When the tests run in "/", the directory is left out so that the expected path does not begin
  // with two slashes.
  EXPECT_EQ(posixPath(url.get()), (cwd == "/" ? "" : cwd) + "/sub/file.txt");
}

TEST(CFURLPath, RefusesWhatNamesNoPath) {
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, nullptr, kCFURLPOSIXPathStyle, false), nullptr);
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, CFSTR(""), kCFURLPOSIXPathStyle, false), nullptr);
  // A system call would read this path only up to the NUL, as "/a", and so reach another file than
  // the string names. The string is therefore refused, like the unpaired surrogate below, which
  // has no UTF-8 form.
  const UniChar withNul[] = {'/', 'a', 0, 'b'};
  auto nul = adopt(CFStringCreateWithCharacters(nullptr, withNul, 4));
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, nul.get(), kCFURLPOSIXPathStyle, false), nullptr);
  const UniChar lone[] = {'/', 0xDC00};
  auto broken = adopt(CFStringCreateWithCharacters(nullptr, lone, 2));
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, broken.get(), kCFURLPOSIXPathStyle, false),
            nullptr);
}

TEST(CFURLPath, RepresentationAndLastComponent) {
  auto url = posixURL("/tmp/album/beach.jpg", false);
  UInt8 buffer[64];
  EXPECT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, sizeof buffer));
  EXPECT_STREQ(reinterpret_cast<const char *>(buffer), "/tmp/album/beach.jpg");
  // The path is 20 bytes long, so a buffer of 20 fails and one of 21 is just enough.
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, 20)) << "no room for NUL";
  EXPECT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, 21));
  EXPECT_EQ(toUTF8(adopt(CFURLCopyLastPathComponent(url.get())).get()), "beach.jpg");
  EXPECT_EQ(toUTF8(adopt(CFURLCopyLastPathComponent(posixURL("/tmp/album", true).get())).get()),
            "album");
  // The root has no last component, and the answer is an empty string, not null.
  auto root = adopt(CFURLCopyLastPathComponent(posixURL("/", true).get()));
  ASSERT_TRUE(root);
  EXPECT_EQ(CFStringGetLength(root.get()), 0);
  // URLs are compared after folding, so the doubled slash makes no difference, but the directory
  // form does: the same path as a file and as a folder is not equal.
  EXPECT_TRUE(CFEqual(posixURL("/a/b", false).get(), posixURL("/a//b", false).get()));
  EXPECT_FALSE(CFEqual(posixURL("/a/b", false).get(), posixURL("/a/b", true).get()));
  EXPECT_EQ(CFGetTypeID(url.get()), CFURLGetTypeID());
}

TEST(CFURLReference, ReferencesAndURLsGoBothWays) {
  qz::test::TempDir dir("qzurl");
  const std::string file = dir.makeFile("beach.jpg", "x");
  const std::string folder = dir.makeDir("album");

  // One FSRef serves the whole test, so each part has to fill it again before using it.
  FSRef ref;
  auto fileURL = posixURL(file, false);
  ASSERT_TRUE(CFURLGetFSRef(fileURL.get(), &ref));
  auto back = adopt(CFURLCreateFromFSRef(nullptr, &ref));
  ASSERT_TRUE(back);
  EXPECT_EQ(posixPath(back.get()), file);
  EXPECT_FALSE(CFURLHasDirectoryPath(back.get()));

  // A folder's reference gives the directory form, however the URL was made.
  auto folderURL = posixURL(folder, false);
  ASSERT_TRUE(CFURLGetFSRef(folderURL.get(), &ref));
  back = adopt(CFURLCreateFromFSRef(nullptr, &ref));
  ASSERT_TRUE(back);
  EXPECT_TRUE(CFURLHasDirectoryPath(back.get()));
  EXPECT_EQ(posixPath(back.get()), folder);

  // Nothing at the path: no reference.
  EXPECT_FALSE(CFURLGetFSRef(posixURL(dir / "missing.jpg", false).get(), &ref));
  // Here the parent exists but is a regular file, so the lookup fails for another reason than the
  // missing name above.
  EXPECT_FALSE(CFURLGetFSRef(posixURL(file + "/below", false).get(), &ref));

  // Gone: the URL can no longer be made from the old reference.
  ASSERT_TRUE(CFURLGetFSRef(fileURL.get(), &ref));
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(CFURLCreateFromFSRef(nullptr, &ref), nullptr);
  EXPECT_EQ(CFURLCreateFromFSRef(nullptr, nullptr), nullptr);
}

TEST(CFURLReference, AFinalSymbolicLinkIsTheItem) {
  qz::test::TempDir dir("qzurl");
  const std::string folder = dir.makeDir("real");
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
  FSRef ref;
  // The URL claims the directory form, but the reference is made from what is on disk, and that is
  // the link itself.
  ASSERT_TRUE(CFURLGetFSRef(posixURL(link, true).get(), &ref));
  auto back = adopt(CFURLCreateFromFSRef(nullptr, &ref));
  ASSERT_TRUE(back);
  EXPECT_EQ(posixPath(back.get()), link);
  EXPECT_FALSE(CFURLHasDirectoryPath(back.get())) << "the link, not the folder it points to";
  const std::string dangling = dir / "dangling";
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
  // A lookup that followed the link would find nothing at "nowhere", so success shows that the
  // link is not followed.
  EXPECT_TRUE(CFURLGetFSRef(posixURL(dangling, false).get(), &ref));
}

TEST(CFURLReference, NamesThatAreNotUTF8StayUsableAsBytes) {
  qz::test::TempDir dir("qzurl");
  const std::string odd = dir / "latin1-\xE9.jpg";
  const std::string made = dir.makeFile("latin1-\xE9.jpg", "x");
  // Confirms that the file was made under exactly these bytes. E9 opens a three-byte sequence in
  // UTF-8 and "." cannot continue it, so the name is ill-formed.
  ASSERT_EQ(made, odd);
  FSRef ref;
  // The reference comes from the raw path because posixURL takes its path as a string, which could
  // not hold this name.
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(odd.c_str()), &ref, nullptr), noErr);
  auto url = adopt(CFURLCreateFromFSRef(nullptr, &ref));
  ASSERT_TRUE(url);
  UInt8 buffer[PATH_MAX];
  ASSERT_TRUE(CFURLGetFileSystemRepresentation(url.get(), true, buffer, sizeof buffer));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer)), odd);
  EXPECT_EQ(CFURLCopyFileSystemPath(url.get(), kCFURLPOSIXPathStyle), nullptr)
      << "a string cannot hold these bytes";
  FSRef again;
  EXPECT_TRUE(CFURLGetFSRef(url.get(), &again));
}

TEST(CFURLHFS, HFSPathsRoundTripThroughTheVolumeMapping) {
  qz::test::TempDir dir("qzurl");
  // The colon is chosen because HFS paths use it as their separator. It must appear as "/" in the
  // HFS text and turn back into ":" on the way home, or the name would split into two components.
  const std::string folder = dir.makeDir("Summer: 2024");
  const std::string file = dir.makeFile("Summer: 2024/beach.jpg", "x");
  for (const auto &[path, isDirectory] : {std::pair{folder, true}, std::pair{file, false}}) {
    auto url = posixURL(path, isDirectory);
    auto hfs = adopt(CFURLCopyFileSystemPath(url.get(), kCFURLHFSPathStyle));
    ASSERT_TRUE(hfs) << "no HFS path for " << path;
    const std::string text = toUTF8(hfs.get());
    EXPECT_NE(text.back(), ':') << "a folder's HFS path has no final ':' " << text;
    EXPECT_NE(text.find("Summer/ 2024"), std::string::npos) << "':' in a name shows as '/': " << text;
    // The HFS text, volume name included, must lead back to the same POSIX path. It has no final
    // ":" even for a folder, so the directory form again comes from the flag.
    auto again = adopt(CFURLCreateWithFileSystemPath(nullptr, hfs.get(), kCFURLHFSPathStyle,
                                                     isDirectory));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(posixPath(again.get()), path);
    EXPECT_EQ(CFURLHasDirectoryPath(again.get()), isDirectory);
    if (isDirectory) {
      // Callers name a folder with its final ':'.
      auto withColon = adopt(CFURLCreateWithFileSystemPath(nullptr, makeString(text + ":").get(),
                                                           kCFURLHFSPathStyle, true));
      ASSERT_TRUE(withColon);
      EXPECT_EQ(posixPath(withColon.get()), path);
    }
  }
  // An HFS path begins with the name of a volume; when no volume has that name there is nothing to
  // map it to, and the result is null.
  EXPECT_EQ(CFURLCreateWithFileSystemPath(nullptr, CFSTR("No Such Volume QZ:folder"),
                                          kCFURLHFSPathStyle, true),
            nullptr);
}

}  // namespace

// The libraries of the bus (libsystemd), of images (libtiff, libpng), of
// property lists (libplist) and of Unicode (ICU) are loaded on first use: a
// command that reads a file's keywords never loads them, and the first
// notification, image, property list or keyword loads them and works. The
// dynamic loader itself (LD_DEBUG, /proc/self/maps) says what was loaded.

#include "TestSupport.h"
#include "appkit/Image.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"
#include "corefoundation/PropertyList.h"
#include "foundation/DistributedNotifications.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using qz::test::runCommand;
using qz::test::TempDir;

const std::vector<std::string> kLoadedOnUse = {
    "libsystemd.so", "libtiff.so",  "libpng16.so",           "libgtk-3.so", "libgcrypt.so",
    "libzstd.so",    "libexiv2.so", "libqzinterop-exiv2.so", "libexpat.so", "libplist-2.0.so"};

// Every library the dynamic loader opened in the runs traced into folder.
std::string loaderTrace(const std::string &folder) {
  std::string all;
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return all;
  }
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("ld.", 0) == 0) {
      all += qz::test::readFile(folder + "/" + name);
    }
  }
  ::closedir(dir);
  return all;
}

// Runs the tool's command line with HOME at home, the dynamic loader
// tracing the libraries it opens into the folder trace.
qz::test::CommandResult runTraced(const std::vector<std::string> &argv, const std::string &home,
                                  const std::string &trace) {
  return runCommand(argv,
                    {{"HOME", home}, {"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", trace + "/ld"}});
}

bool mapped(const std::string &soname) {
  return qz::test::readFile("/proc/self/maps").find(soname) != std::string::npos;
}

TEST(LazyLoading, ReadingCommandsLoadNeitherBusNorImageLibraries) {
  TempDir dir("qzlazy");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  const std::string file = dir.makeFile("photo.jpg");
  qz::test::setRawXattr(file, "user.QZKeywords", "Beach;Favorites;");
  const std::string trace = dir.makeDir("trace");
  const std::string home = dir.makeDir("home");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Case> cases = {
      {{"list", file}, "Beach\nFavorites\n", 0},
      {{"has", "beach", file}, "", 0},
      {{"is-favorite", file}, "", 0},
      {{"has", "Sea", file}, "", 1},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {QZ_TEST_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = runTraced(argv, home, trace);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(result.exitCode, c.status) << result.err;
    if (!c.out.empty()) {
      EXPECT_EQ(result.out, c.out);
    }
  }
  const std::string loaded = loaderTrace(trace);
  ASSERT_NE(loaded.find("libqzplatform.so"), std::string::npos)
      << "the loader's trace shows no run of the tool";
  for (const std::string &soname : kLoadedOnUse) {
    EXPECT_EQ(loaded.find(soname), std::string::npos) << soname << " was loaded";
  }
}

// Listing a file's keywords handles no text beyond UTF-8: ICU (and its data
// library) stays unloaded; so does tagging with ASCII keywords among ASCII
// ones. The first keyword beyond ASCII loads it, and the kit-match module
// with it, and the keyword is added.
TEST(LazyLoading, ListingLoadsNoICUAndTheFirstKeywordLoadsItAndTheKitMatchModule) {
  TempDir dir("qzlazy");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  const std::string file = dir.makeFile("photo.jpg");
  qz::test::setRawXattr(file, "user.QZKeywords", "Beach;");
  const std::string home = dir.makeDir("home");
  const std::string listTrace = dir.makeDir("list");
  const auto listed = runTraced({QZ_TEST_TOOL, "list", file}, home, listTrace);
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "Beach\n");
  const std::string loadedByList = loaderTrace(listTrace);
  ASSERT_NE(loadedByList.find("libqzplatform.so"), std::string::npos)
      << "the loader's trace shows no run of the tool";
  for (const char *soname : {"libicuuc.so", "libicudata.so", "libqzkeywords-kitmatch.so"}) {
    EXPECT_EQ(loadedByList.find(soname), std::string::npos) << soname << " was loaded";
  }

  const std::string asciiTrace = dir.makeDir("ascii");
  for (const char *keyword : {"Sun", "BEACH"}) {  // BEACH: carried already
    const auto added = runTraced({QZ_TEST_TOOL, "add", keyword, file}, home, asciiTrace);
    EXPECT_EQ(added.exitCode, 0) << added.err;
  }
  EXPECT_EQ(qz::test::rawXattr(file, "user.QZKeywords"), "Beach;Sun;");
  const std::string loadedByAscii = loaderTrace(asciiTrace);
  for (const char *soname : {"libicuuc.so", "libicudata.so", "libqzkeywords-kitmatch.so"}) {
    EXPECT_EQ(loadedByAscii.find(soname), std::string::npos) << soname << " was loaded";
  }

  const std::string addTrace = dir.makeDir("add");
  const auto added = runTraced({QZ_TEST_TOOL, "add", "Caf\xC3\xA9", file}, home, addTrace);
  EXPECT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(qz::test::rawXattr(file, "user.QZKeywords"), "Beach;Sun;Caf\xC3\xA9;");
  const std::string loadedByAdd = loaderTrace(addTrace);
  for (const char *soname : {"libicuuc.so", "libqzkeywords-kitmatch.so"}) {
    EXPECT_NE(loadedByAdd.find(soname), std::string::npos) << soname << " was not loaded";
  }
}

// A small JPEG at photo, made by ImageMagick, tagged "Beach" in the keyword
// attribute.
void makeTaggedPhoto(const std::string &photo) {
  const auto made = runCommand({"convert", "-size", "24x16", "gradient:red-blue", photo});
  ASSERT_EQ(made.exitCode, 0) << "ImageMagick's convert is needed: " << made.err;
  qz::test::setRawXattr(photo, "user.QZKeywords", "Beach;");
}

TEST(LazyLoading, FirstEmbeddedMetadataUseLoadsExiv2AndWorks) {
  TempDir dir("qzlazy");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  const std::string photo = dir / "photo.jpg";
  ASSERT_NO_FATAL_FAILURE(makeTaggedPhoto(photo));
  const std::string trace = dir.makeDir("trace");
  const auto result = runTraced({QZ_TEST_TOOL, "export", "--to", "xmp", "--dry-run", photo},
                                dir.makeDir("home"), trace);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "would change " + photo + ": xmp +Beach\n");
  const std::string loaded = loaderTrace(trace);
  EXPECT_NE(loaded.find("libqzinterop-exiv2.so"), std::string::npos) << loaded;
  EXPECT_NE(loaded.find("libexiv2.so"), std::string::npos) << loaded;
}

// The tool's strings tables are read only when a message or the help is
// printed: a reading command opens none (strace says what was opened), and
// the help, when asked for, is in the user's language.
TEST(LazyLoading, ReadingCommandsOpenNoStringsTableAndTheHelpIsTranslated) {
  TempDir dir("qzlazy");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  const std::string file = dir.makeFile("photo.jpg");
  qz::test::setRawXattr(file, "user.QZKeywords", "Beach;");
  const std::map<std::string, std::string> german = {{"HOME", dir.makeDir("home")},
                                                     {"LANG", "de_DE.UTF-8"}};
  const std::string trace = dir / "opened";
  // (The leak checker of a sanitized build cannot run under ptrace.)
  std::map<std::string, std::string> traced = german;
  traced["ASAN_OPTIONS"] = "detect_leaks=0";
  const auto listed = runCommand(
      {"strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace, QZ_TEST_TOOL, "list", file},
      traced);
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "Beach\n");
  const std::string opened = qz::test::readFile(trace);
  ASSERT_NE(opened.find("libqzplatform.so"), std::string::npos)
      << "no trace of the tool: " << opened;
  EXPECT_EQ(opened.find(".strings"), std::string::npos) << opened;

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {{"--help"}, {"Befehle:", "diese Hilfe zeigen und beenden"}},
      {{"list", "--help"}, {"Verwendung:", "Dateien oder Ordner", "Optionen:"}},
      {{"help", "list"}, {"Verwendung:", "Dateien oder Ordner"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {QZ_TEST_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto help = runCommand(argv, german);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(help.exitCode, 0) << help.err;
    for (const std::string &text : c.shown) {
      EXPECT_NE(help.out.find(text), std::string::npos) << text << " in:\n" << help.out;
    }
  }
}

// The tool and its two libraries copied into dir's bin/ and lib/, without the
// modules beside them; answers the copied tool.
std::string toolWithoutModules(const TempDir &dir) {
  const std::string bin = dir.makeDir("bin");
  const std::string lib = dir.makeDir("lib");
  const std::string built = qz::test::binaryDir() + "/lib/";
  const auto copied = runCommand({"cp", "-P", QZ_TEST_TOOL, bin + "/"});
  EXPECT_EQ(copied.exitCode, 0) << copied.err;
  for (const char *name : {"libqzplatform.so.2", "libqzplatform.so.2.0.0", "libqzkeywords.so.2",
                           "libqzkeywords.so.2.0.0"}) {
    const auto copy = runCommand({"cp", "-P", built + name, lib + "/"});
    EXPECT_EQ(copy.exitCode, 0) << name << ": " << copy.err;
  }
  return bin + "/qzkeywords";
}

// Without the metadata module a file's metadata is not taken for absent:
// the command fails and says what is missing.
TEST(LazyLoading, AMissingMetadataModuleFailsWithItsName) {
  TempDir dir("qzlazy");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  const std::string photo = dir / "photo.jpg";
  ASSERT_NO_FATAL_FAILURE(makeTaggedPhoto(photo));
  const std::string tool = toolWithoutModules(dir);
  ASSERT_FALSE(HasFailure());
  const auto result =
      runCommand({tool, "export", "--to", "xmp", photo}, {{"HOME", dir.makeDir("home")}});
  EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
  EXPECT_NE(result.err.find("libqzinterop-exiv2.so could not be loaded"), std::string::npos)
      << result.err;
  EXPECT_EQ(qz::test::rawXattr(photo, "user.QZKeywords"), "Beach;");
  EXPECT_EQ(qz::test::runCommand({"exiftool", "-s3", "-XMP-dc:Subject", photo}).out, "");
}

// Without the kit-match module every keyword takes the careful path: adding
// and removing still do what they say.
TEST(LazyLoading, AMissingKitMatchModuleOnlyCostsTheDirectPath) {
  TempDir dir("qzlazy");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  const std::string file = dir.makeFile("photo.jpg");
  qz::test::setRawXattr(file, "user.QZKeywords", "Beach;");
  const std::string tool = toolWithoutModules(dir);
  ASSERT_FALSE(HasFailure());
  const std::map<std::string, std::string> env = {{"HOME", dir.makeDir("home")},
                                                  {"QZKEYWORDS_ROOT", qz::test::stagingRoot()}};
  const auto added = runCommand({tool, "add", "Sun", file}, env);
  EXPECT_EQ(added.exitCode, 0) << added.err;
  const auto again = runCommand({tool, "add", "beach", file}, env);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(qz::test::rawXattr(file, "user.QZKeywords"), "Beach;Sun;");
  const auto removed = runCommand({tool, "remove", "BEACH", file}, env);
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(qz::test::rawXattr(file, "user.QZKeywords"), "Sun;");
}

TEST(LazyLoading, FirstImageLoadsLibtiffAndReadsIt) {
  ASSERT_FALSE(mapped("libtiff.so")) << "libtiff is loaded before any image";
  const std::string tif = qz::test::stagedKit() + "/Contents/Resources/Favorites.tif";
  ASSERT_TRUE(qz::test::readFile(tif).size() > 8) << "no TIFF at " << tif;
  const auto image = qz::adopt(QZImageCreateWithContentsOfFile(qz::makeString(tif).get()));
  ASSERT_TRUE(image);
  EXPECT_GT(QZImageGetWidth(image.get()), 0);
  EXPECT_GT(QZImageGetHeight(image.get()), 0);
  EXPECT_TRUE(mapped("libtiff.so"));
  EXPECT_FALSE(mapped("libsystemd.so"));
}

TEST(LazyLoading, FirstBinaryPropertyListLoadsLibplistAndReadsIt) {
  ASSERT_FALSE(mapped("libplist-2.0.so")) << "libplist is loaded before any property list";
  // Written by Python's plistlib: the binary form goes through libplist.
  const auto written = runCommand(
      {"python3", "-c",
       "import plistlib, sys; sys.stdout.buffer.write(plistlib.dumps({'Keyword': 'Beach'}, "
       "fmt=plistlib.FMT_BINARY))"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  const auto plist =
      qz::adopt(QZPropertyListCreateWithData(reinterpret_cast<const UInt8 *>(written.out.data()),
                                             static_cast<CFIndex>(written.out.size())));
  ASSERT_TRUE(plist);
  ASSERT_EQ(CFGetTypeID(plist.get()), CFDictionaryGetTypeID());
  const auto *keyword = static_cast<CFStringRef>(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist.get()), CFSTR("Keyword")));
  ASSERT_NE(keyword, nullptr);
  EXPECT_EQ(qz::toUTF8(keyword), "Beach");
  EXPECT_TRUE(mapped("libplist-2.0.so"));
}

TEST(LazyLoading, FirstBusUseLoadsLibsystemdAndWorks) {
  ASSERT_FALSE(mapped("libsystemd.so")) << "libsystemd is loaded before any bus use";
  qz::test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  const auto observer = qz::adopt(QZNotificationObserverCreate(CFSTR("QZLazyLoadingTest")));
  ASSERT_TRUE(observer) << "no observer on the private bus";
  EXPECT_TRUE(mapped("libsystemd.so"));
  CFNotificationCenterPostNotification(CFNotificationCenterGetDistributedCenter(),
                                       CFSTR("QZLazyLoadingTest"), nullptr, nullptr, true);
  CFStringRef received = nullptr;
  ASSERT_EQ(QZNotificationObserverWait(observer.get(), 5000, &received, nullptr), 1);
  const auto name = qz::adopt(received);
  EXPECT_EQ(qz::toUTF8(name.get()), "QZLazyLoadingTest");
}

}  // namespace

// The libraries of the bus (libsystemd) and of images (libtiff, libpng) are
// loaded on first use: a command that reads a file's keywords never loads
// them, and the first notification or image loads them and works. The
// dynamic loader itself (LD_DEBUG, /proc/self/maps) says what was loaded.

#include "TestSupport.h"
#include "appkit/Image.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"
#include "foundation/DistributedNotifications.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using qz::test::runCommand;
using qz::test::TempDir;

const std::vector<std::string> kLoadedOnUse = {"libsystemd.so", "libtiff.so",   "libpng16.so",
                                               "libgtk-3.so",   "libgcrypt.so", "libzstd.so"};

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
    const auto result = runCommand(
        argv, {{"HOME", home}, {"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", trace + "/ld"}});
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

// HFS paths of POSIX paths and back, on the root mount and on others.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corefoundation/HFSPath_p.h"

using qz::hfs::hfsToPOSIX;
using qz::hfs::posixToHFS;

namespace {

// The mount points of this process, read independently of the code under
// test (no unescaping: the tests pick plain ones).
std::vector<std::string> plainMountPoints() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string a, b, c, d, point;
    if (fields >> a >> b >> c >> d >> point && point != "/" && point.find('\\') == std::string::npos) {
      out.push_back(point);
    }
  }
  return out;
}

// The path's HFS form maps back to exactly the same path; answers the HFS
// form.
std::string expectRoundTrip(const std::string &posix) {
  const auto hfs = posixToHFS(posix);
  EXPECT_TRUE(hfs.has_value()) << posix;
  if (!hfs) {
    return {};
  }
  EXPECT_EQ(hfs->find("::"), std::string::npos) << *hfs;
  const auto back = hfsToPOSIX(*hfs);
  EXPECT_TRUE(back.has_value()) << *hfs;
  EXPECT_EQ(back.value_or(""), posix) << "through " << *hfs;
  return *hfs;
}

}  // namespace

TEST(AnHFSPath, RoundTripsNamesWithColonsSpacesAndNonASCII) {
  // The folder under test lies on some mount: the names below it are what
  // must survive the trip.
  const std::string base = "/usr/share";
  const std::string baseHFS = expectRoundTrip(base);
  struct Case {
    const char *name;
    const char *posixTail;
    const char *hfsTail;
  };
  const Case cases[] = {
      {"colon", "a:b", "a/b"},
      {"leading and trailing colons", ":x:", "/x/"},
      {"spaces", "My Photos/Summer 2009", "My Photos:Summer 2009"},
      {"non-ASCII", "Fotos/Größe ß é 写真 📷", "Fotos:Größe ß é 写真 📷"},
      {"colon in a folder", "2009:07/beach.jpg", "2009/07:beach.jpg"},
      {"dots inside names", "a.b/...", "a.b:..."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hfs = expectRoundTrip(base + "/" + c.posixTail);
    EXPECT_EQ(hfs, baseHFS + ":" + c.hfsTail);
  }
}

TEST(AnHFSPath, NamesTheRootAndTakesAFinalSeparatorForAFolder) {
  EXPECT_EQ(posixToHFS("/"), "Linux");
  EXPECT_EQ(hfsToPOSIX("Linux"), "/");
  EXPECT_EQ(hfsToPOSIX("Linux:"), "/");
  const auto folder = posixToHFS("/usr/share/");
  ASSERT_TRUE(folder);
  EXPECT_EQ(posixToHFS("/usr/share"), folder);
  EXPECT_EQ(hfsToPOSIX(*folder + ":"), "/usr/share");
}

TEST(AnHFSPath, RefusesWhatNamesNoItem) {
  const auto base = posixToHFS("/usr/share");
  ASSERT_TRUE(base);
  const std::string hfsRefused[] = {
      "",
      ":usr",  // no volume
      "No Such Volume:x",
      *base + ":..:etc",
      *base + ":.",
      *base + "::x",
      *base + ":a::",
      std::string("Linux:a\0b", 9),
  };
  for (const std::string &hfs : hfsRefused) {
    SCOPED_TRACE(hfs);
    EXPECT_FALSE(hfsToPOSIX(hfs).has_value());
  }
  const std::string posixRefused[] = {"", "relative/path", "/usr/../etc", "/usr/./share", "/usr//share"};
  for (const std::string &posix : posixRefused) {
    SCOPED_TRACE(posix);
    EXPECT_FALSE(posixToHFS(posix).has_value());
  }
}

TEST(AnHFSPath, NamesItemsOnASecondMountByThatMount) {
  // /proc is a mount of its own wherever this runs; the mapping is lexical,
  // so items need not exist.
  std::string second;
  for (const std::string &point : plainMountPoints()) {
    if (point == "/proc") {
      second = point;
    }
  }
  ASSERT_FALSE(second.empty()) << "no /proc mount in /proc/self/mountinfo";
  const std::string volume = expectRoundTrip(second);
  EXPECT_NE(volume, "Linux");
  EXPECT_EQ(volume.find(':'), std::string::npos);
  EXPECT_EQ(expectRoundTrip(second + "/a:b/Größe x"), volume + ":a/b:Größe x");
  // A path on the root mount that merely starts like the mount point.
  const std::string lookalike = expectRoundTrip(second + "x/y");
  EXPECT_EQ(lookalike.rfind("Linux:", 0), 0u) << lookalike;
}

// Two mounts whose mount points end in the same name get names that tell
// them apart, every item on them round-trips, and the names follow the
// mount table as it changes. Needs a private mount
// namespace (root, or a user namespace), made in a child so the test's own
// mounts stay as they were.
TEST(AnHFSPath, TellsApartMountsWithTheSameLastName) {
  char pattern[] = "/tmp/qzhfs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string a = root + "/a/data";
  const std::string b = root + "/b/data";
  const std::string c = root + "/Linux";
  for (const std::string &dir : {root + "/a", root + "/b", a, b, c}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(77);
    }
    // Before the mounts, the folders are plain folders of their file system.
    const auto before = posixToHFS(a + "/x");
    for (const std::string &dir : {a, b, c}) {
      if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
        _exit(77);
      }
    }
    int failures = 0;
    if (!before || *before == a + ":x") {
      ++failures;
    }
    auto check = [&](const std::string &posix, const std::string &expectedHFS) {
      const auto hfs = posixToHFS(posix);
      if (!hfs || *hfs != expectedHFS || hfsToPOSIX(*hfs) != posix) {
        ++failures;
      }
    };
    // Named by their whole mount points, as both end in "data"; and a mount
    // named like the root volume is named by its path as well.
    check(a + "/x:y", a + ":x/y");
    check(b + "/x:y", b + ":x/y");
    check(b, b);
    check(c + "/z", c + ":z");
    // Once a mount is gone, its items are named as before again.
    if (umount(a.c_str()) != 0 || posixToHFS(a + "/x") != before) {
      ++failures;
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  for (const std::string &dir : {a, b, c, root + "/a", root + "/b", root}) {
    rmdir(dir.c_str());
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no private mount namespace can be made here (needs CAP_SYS_ADMIN): " << std::strerror(EPERM);
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a mount with a shared name did not map as expected";
}

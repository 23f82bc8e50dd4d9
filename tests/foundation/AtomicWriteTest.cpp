// Atomic replacement of property-list files: killed writers, refused
// folders, a full file system, permissions.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FoundationTestUtil.h"
#include "TestSupport.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/PropertyList.h"

namespace qz::test {
namespace {

// A dictionary {"Generation": n, "Padding": [n strings]} big enough that a
// write takes a while.
CFRef<CFDictionaryRef> generation(int n, int padding) {
  auto dictionary = adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks));
  const int64_t value = n;
  // The number goes in as 64 bits and generationIn reads it back with the same type, so no
  // generation is rounded or cut on the way.
  auto number = adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
  CFDictionarySetValue(dictionary.get(), str("Generation").get(), number.get());
  auto array = adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  // Each string names its own generation, but generationIn compares only how many there are. A
  // reader therefore has to know the padding the writer used.
  for (int i = 0; i < padding; ++i) {
    CFArrayAppendValue(array.get(),
                       str("keyword number " + std::to_string(i) + " of generation " +
                           std::to_string(n))
                           .get());
  }
  CFDictionarySetValue(dictionary.get(), str("Padding").get(), array.get());
  // The only reference moves from the mutable dictionary's holder to one of the immutable type, so
  // the count stays balanced without a retain.
  return qz::CFRef<CFDictionaryRef>::adopt(dictionary.release());
}

// The generation the file holds, or -1 when it is not a whole list of the
// expected form.
int generationIn(const std::string &path, int padding) {
  // Any file that cannot be read as a dictionary ends here as -1, whether it is missing, cut short
  // or something else. Real generations are zero or more, so callers can test for a whole file
  // with found >= 0.
  auto read = adopt(QZDictionaryCreateWithContentsOfFile(str(path).get()));
  if (!read) {
    return -1;
  }
  // Both values are borrowed from the dictionary and stay valid only while read holds it.
  const void *number = CFDictionaryGetValue(read.get(), str("Generation").get());
  const void *array = CFDictionaryGetValue(read.get(), str("Padding").get());
  if (number == nullptr || array == nullptr ||
      CFArrayGetCount(static_cast<CFArrayRef>(array)) != padding) {
    return -1;
  }
  int64_t value = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, &value);
  return static_cast<int>(value);
}

// Hidden names are kept, since the temporaries start with a dot. A folder that cannot be opened
// looks like an empty one, and the order is whatever readdir gives, so a caller expecting several
// names sorts them first.
std::vector<std::string> entriesOf(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *folder = ::opendir(dir.c_str())) {
    while (const dirent *entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    ::closedir(folder);
  }
  return names;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. When stat
// fails, the failure is recorded and the zeroed struct yields mode 0.
mode_t modeOf(const std::string &path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(AnAtomicWrite, KilledAtAnyMomentLeavesTheOldOrTheNewFileWholeAndNoTemporary) {
  TempDir dir("killed");
  const std::string path = dir / "prefs.plist";
  constexpr int kPadding = 3000;
  // Kill moments are spread over about three writes, however fast they are,
  // from the moment the writer starts (which a loaded machine delays).
  timespec start{};
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  // This write has two uses: its duration, building the list included, scales the kill moments
  // below, and its generation 0 is the old file of round 1, matching last = 0.
  ASSERT_TRUE(QZPropertyListWriteToFile(generation(0, kPadding).get(), str(path).get(), true));
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  const long writeNanoseconds =
      (end.tv_sec - start.tv_sec) * 1000000000L + (end.tv_nsec - start.tv_nsec);
  // The fixed seed repeats the same sequence of numbers in each run, though scheduling still
  // shifts where a kill really lands.
  std::mt19937 random(12345);
  int last = 0;
  int sawNew = 0;
  for (int round = 1; round <= 40; ++round) {
    // Every tenth writer is killed only once its first write is done (and
    // it waits): some rounds surely leave a new file.
    const bool settled = round % 10 == 0;
    // The child reports through this pipe. Each process closes the end it does not use, so a child
    // that dies early gives the parent end-of-file instead of an endless read.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes generation after generation until it is killed, telling when
      // it starts ('s') and, when settled, when its first write is done.
      ::close(report[0]);
      (void)!::write(report[1], "s", 1);
      // Starting at round * 1000 makes the number tell the rounds apart: round 3 writes 3000, 3001
      // and so on, above what round 2 began with at 2000.
      for (int n = round * 1000;; ++n) {
        QZPropertyListWriteToFile(generation(n, kPadding).get(), str(path).get(), true);
        // After its first write a settled child only sleeps, so the kill cannot hit a second write
        // and the file must hold exactly round * 1000, for example 10000 in round 10.
        if (settled) {
          (void)!::write(report[1], "w", 1);
          ::pause();
        }
      }
    }
    ::close(report[1]);
    bool told = awaitByte(report[0], 's');
    if (told && settled) {
      told = awaitByte(report[0], 'w');
    } else if (told) {
      const long spread = 3 * writeNanoseconds;
      // The remainder lies between 0 and spread, both included. If the timed write took 2 ms,
      // spread is 6000000 and the kill comes 0 to 6 ms after the start byte. The + 1 also keeps
      // the divisor above zero.
      const long wait = static_cast<long>(random() % static_cast<unsigned long>(spread + 1));
      // nanosleep rejects a nanosecond field of a whole second or more, so 1500000000 is split
      // into 1 s and 500000000 ns.
      const timespec pause{wait / 1000000000L, wait % 1000000000L};
      ::nanosleep(&pause, nullptr);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    // This is asserted only after the child is killed and reaped and the pipe is closed, so a
    // failing round leaves no writer running behind the test.
    ASSERT_TRUE(told) << "round " << round << ": the writer did not tell how far it came";
    const int found = generationIn(path, kPadding);
    ASSERT_GE(found, 0) << "round " << round << ": the file is not whole";
    if (settled) {
      EXPECT_EQ(found, round * 1000) << "round " << round << ": the finished write is not there";
    }
    // Either nothing was finished and the file still holds the last round's number, or this
    // round's writer replaced it. In round 3 after a 2004, both 2004 and 3001 pass, while 2005
    // does not.
    EXPECT_TRUE(found == last || found >= round * 1000) << "round " << round << ": " << found;
    sawNew += found != last ? 1 : 0;
    last = found;
  }
  // The next write clears what killed writers left beside the file.
  ASSERT_TRUE(QZPropertyListWriteToFile(generation(1, kPadding).get(), str(path).get(), true));
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"prefs.plist"});
  EXPECT_GT(sawNew, 0) << "no round let a write finish: the test proves nothing";
}

TEST(AnAtomicWrite, UnnamedTemporaryLeavesNothingEvenWhenKilledMidWrite) {
  // Kill right after fork, many times, without any write ever finishing.
  TempDir dir("early");
  const std::string path = dir / "prefs.plist";
  // The old file has 10 strings and the new one 20000, so the two differ in size as well as in
  // number.
  ASSERT_TRUE(QZPropertyListWriteToFile(generation(7, 10).get(), str(path).get(), true));
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        QZPropertyListWriteToFile(generation(8, 20000).get(), str(path).get(), true);
      }
    }
    // The child gets 2 ms, in which it has to build 20000 strings before it can write them.
    const timespec pause{0, 2000000};
    ::nanosleep(&pause, nullptr);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // Each accepted outcome is read with its own padding, because generationIn answers -1 for a list
  // of the other length. A mixture of old and new fits neither.
  EXPECT_TRUE(generationIn(path, 10) == 7 || generationIn(path, 20000) == 8)
      << "the file is not whole";
  // No further write runs between the last kill and this listing, unlike in the test before, so a
  // named temporary left by a killed child would show up here.
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"prefs.plist"});
}

TEST(AnAtomicWrite, RemovesTemporariesOfDeadWritersOnlyAndOnlyOfItsFile) {
  TempDir dir("stale");
  // The child exits at once and is reaped below, which leaves a process id that was real but no
  // longer has a process.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) {
    ::_exit(0);
  }
  ::waitpid(dead, nullptr, 0);
  const std::string deadTemporary = ".prefs.plist.qztmp." + std::to_string(dead) + ".abcdef";
  // This one carries the id of the test process itself, which is certainly running during the
  // write, so it has to stay.
  const std::string liveTemporary = ".prefs.plist.qztmp." + std::to_string(::getpid()) + ".abcdef";
  // The writer is just as dead here, but the name belongs to other.plist. Only the file name part
  // protects it from a write of prefs.plist.
  const std::string otherFile = ".other.plist.qztmp." + std::to_string(dead) + ".abcdef";
  for (const std::string &name : {deadTemporary, liveTemporary, otherFile}) {
    dir.makeFile(name, "partial");
  }
  ASSERT_TRUE(QZPropertyListWriteToFile(generation(1, 1).get(), str(dir / "prefs.plist").get(), true));
  std::vector<std::string> left = entriesOf(dir.path());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{otherFile, liveTemporary, "prefs.plist"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST(AnAtomicWrite, IntoAReadOnlyFolderFailsAndLeavesTheOldFile) {
  TempDir dir("readonly");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the unprivileged child reaches it
  const std::string folder = dir.makeDir("prefs");
  const std::string path = folder + "/prefs.plist";
  ASSERT_TRUE(QZPropertyListWriteToFile(generation(1, 5).get(), str(path).get(), true));
  const std::string before = readFile(path);
  // Without write permission on the folder no entry can be created, renamed or removed in it,
  // whatever the mode of the file inside.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  // Root ignores folder permissions: the write runs as an unprivileged user
  // that owns the folder.
  ASSERT_EQ(::chown(folder.c_str(), unprivilegedUid(), unprivilegedGid()), 0);
  ASSERT_EQ(::chown(path.c_str(), unprivilegedUid(), unprivilegedGid()), 0);
  // The outcome comes back as a number, 0 for success and 1 to 3 for the step that went wrong. The
  // steps are spelled out in the message below.
  const int status = runUnprivileged([&]() {
    const bool wrote =
        QZPropertyListWriteToFile(generation(2, 5).get(), str(path).get(), true);
    // Writing in place to a new name needs a new folder entry too, so it must be refused like the
    // atomic write.
    const bool wroteInPlace =
        QZPropertyListWriteToFile(generation(3, 5).get(), str(folder + "/new.plist").get(), false);
    if (wrote || wroteInPlace) {
      return 1;
    }
    // The comparison comes before the folder is opened up again, because the write of generation 4
    // then changes the file on purpose.
    if (readFile(path) != before || entriesOf(folder) != std::vector<std::string>{"prefs.plist"}) {
      return 2;
    }
    // The same user writes once the folder lets it: the refusal was the folder's.
    ::chmod(folder.c_str(), 0755);
    return QZPropertyListWriteToFile(generation(4, 5).get(), str(path).get(), true) ? 0 : 3;
  });
  EXPECT_EQ(status, 0) << "1: a write into a read-only folder answered true, 2: the old file "
                          "changed or a temporary is left, 3: the writable folder refused too";
  EXPECT_EQ(generationIn(path, 5), 4);
}

TEST(AnAtomicWrite, IntoAFullFileSystemFailsAndLeavesTheOldFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a tiny tmpfs needs root";
  }
  TempDir dir("full");
  const std::string mountPoint = dir.makeDir("tiny");
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Being declared after dir, this is destroyed before it, so the mount is gone when the temporary
  // folder is removed. It also runs when an ASSERT returns early, and MNT_DETACH lets the unmount
  // succeed while something is still in use.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  const std::string path = mountPoint + "/prefs.plist";
  // A list of 100 strings fits into the 64 KiB, which gives the failing write an old file to
  // preserve.
  ASSERT_TRUE(QZPropertyListWriteToFile(generation(1, 100).get(), str(path).get(), true));
  const std::string before = readFile(path);
  // About 200 KiB of XML: more than the file system holds.
  EXPECT_FALSE(QZPropertyListWriteToFile(generation(2, 4000).get(), str(path).get(), true));
  EXPECT_EQ(readFile(path), before);
  // A partly written temporary would also keep the tiny file system full, so it must be gone after
  // the failure.
  EXPECT_EQ(entriesOf(mountPoint), std::vector<std::string>{"prefs.plist"});
  EXPECT_EQ(generationIn(path, 100), 1);
}

TEST(AnAtomicWrite, KeepsThePermissionsOfTheFileItReplacesAndMakesNewFilesPrivate) {
  TempDir dir("modes");
  // With an empty mask the kernel takes no bits away, so the 0600 seen below is what the writer
  // itself asked for.
  const mode_t oldMask = ::umask(0);
  const std::string fresh = dir / "fresh.plist";
  EXPECT_TRUE(QZPropertyListWriteToFile(generation(1, 1).get(), str(fresh).get(), true));
  EXPECT_EQ(modeOf(fresh), 0600u);
  const std::string freshInPlace = dir / "fresh-in-place.plist";
  EXPECT_TRUE(QZPropertyListWriteToFile(generation(1, 1).get(), str(freshInPlace).get(), false));
  EXPECT_EQ(modeOf(freshInPlace), 0600u);
  ::umask(oldMask);

  // 0400 lacks even the owner's write bit, yet the file must be replaced and come out as 0400
  // again.
  for (mode_t mode : {0644u, 0640u, 0400u}) {
    // to_string prints the mode in decimal, so 0644 becomes kept-420.plist. The names only need to
    // differ.
    const std::string path = dir / ("kept-" + std::to_string(mode) + ".plist");
    ASSERT_TRUE(QZPropertyListWriteToFile(generation(1, 1).get(), str(path).get(), true));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_TRUE(QZPropertyListWriteToFile(generation(2, 1).get(), str(path).get(), true));
    EXPECT_EQ(modeOf(path), mode);
    EXPECT_EQ(generationIn(path, 1), 2);
  }
}

TEST(AnAtomicWrite, RefusesPathsItCannotWrite) {
  TempDir dir("paths");
  auto plist = generation(1, 1);
  EXPECT_FALSE(QZPropertyListWriteToFile(plist.get(), str(dir / "missing/prefs.plist").get(), true));
  EXPECT_FALSE(QZPropertyListWriteToFile(plist.get(), str(dir.path()).get(), true));
  EXPECT_FALSE(QZPropertyListWriteToFile(plist.get(), nullptr, true));
  // The path could be written here, so the missing list alone must cause the refusal.
  EXPECT_FALSE(QZPropertyListWriteToFile(nullptr, str(dir / "x.plist").get(), true));
  // The empty listing also shows that the absent parent folder "missing" was not created along the
  // way.
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qz::test

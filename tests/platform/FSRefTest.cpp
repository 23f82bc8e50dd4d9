// File references: made only for what exists, resolved while the same item
// is there, refused once it is gone or replaced, never fooled by garbage.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "carbon/Files.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFURL.h"

namespace {

// Checks file references on real files: a path is turned into an FSRef, the file system or the
// bytes of the reference are changed, and the reference is resolved back to a path or refused.
// Most tests resolve through pathOf, while errnoOf resolves once more to see why a reference was
// refused: ESTALE for an item that is gone, replaced or pushed out of the table, EINVAL for bytes
// that make no reference. Later tests cover the limits of the table behind the references, their
// bytewise equality and their use from several threads.
const UInt8 *bytes(const std::string &path) { return reinterpret_cast<const UInt8 *>(path.c_str()); }

OSStatus pathOf(const FSRef &ref, std::string &path) {
  UInt8 buffer[PATH_MAX];
  const OSStatus status = FSRefMakePath(&ref, buffer, sizeof buffer);
  // Cleared on failure, so a test that reuses the string cannot take an earlier path for this
  // call's result.
  path = status == noErr ? reinterpret_cast<const char *>(buffer) : "";
  return status;
}

// The errno a refused resolution leaves.
int errnoOf(const FSRef &ref) {
  std::string path;
  errno = 0;
  // EXPECT is used because ASSERT does not compile in a function that returns a value.
  EXPECT_EQ(pathOf(ref, path), errFSBadFSRef);
  return errno;
}

TEST(FSRefTest, MadeForWhatExistsAndResolvedBack) {
  qz::test::TempDir dir("qzref");
  const std::string file = dir.makeFile("beach.jpg", "x");
  const std::string folder = dir.makeDir("album");
  struct {
    std::string given;
    std::string resolved;
    bool isDirectory;
  } const cases[] = {
      {file, file, false},
      {folder, folder, true},
      {folder + "/", folder, true},
      {dir.path() + "//album/.", folder, true},
  };
  for (const auto &c : cases) {
    FSRef ref;
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails the
    // check.
    Boolean isDirectory = !c.isDirectory;
    ASSERT_EQ(FSPathMakeRef(bytes(c.given), &ref, &isDirectory), noErr) << c.given;
    EXPECT_EQ(isDirectory, c.isDirectory) << c.given;
    std::string path;
    EXPECT_EQ(pathOf(ref, path), noErr) << c.given;
    EXPECT_EQ(path, c.resolved);
  }
  FSRef ref;
  EXPECT_EQ(FSPathMakeRef(bytes(dir / "missing"), &ref, nullptr), fnfErr);
  EXPECT_EQ(FSPathMakeRef(bytes(file + "/below"), &ref, nullptr), fnfErr);
  EXPECT_EQ(FSPathMakeRef(bytes(""), &ref, nullptr), fnfErr);
  EXPECT_EQ(FSPathMakeRef(nullptr, &ref, nullptr), paramErr);
  EXPECT_EQ(FSPathMakeRef(bytes(file), nullptr, nullptr), paramErr);
  EXPECT_EQ(FSRefMakePath(nullptr, nullptr, 0), paramErr);
}

TEST(FSRefTest, RelativePathsResolveToAbsoluteOnes) {
  qz::test::TempDir dir("qzref");
  const std::string file = dir.makeFile("beach.jpg", "x");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  FSRef ref;
  // The result is held until the working directory is restored, so a failed check cannot leave the
  // whole process in the temporary folder. Resolving after the change back also shows that the
  // reference does not depend on the directory it was made in.
  const OSStatus made = FSPathMakeRef(bytes("./beach.jpg"), &ref, nullptr);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(made, noErr);
  std::string path;
  EXPECT_EQ(pathOf(ref, path), noErr);
  EXPECT_EQ(path, file);
}

TEST(FSRefTest, RefusedOnceTheItemIsGoneOrReplaced) {
  qz::test::TempDir dir("qzref");
  const std::string file = dir.makeFile("beach.jpg", "old");
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(bytes(file), &ref, nullptr), noErr);
  std::string path;

  // Replaced: a new file renamed over the old one (same path, new inode).
  const std::string fresh = dir.makeFile("fresh.jpg", "new");
  ASSERT_EQ(rename(fresh.c_str(), file.c_str()), 0);
  EXPECT_EQ(pathOf(ref, path), errFSBadFSRef);
  EXPECT_EQ(errnoOf(ref), ESTALE);
  FSRef replacement;
  ASSERT_EQ(FSPathMakeRef(bytes(file), &replacement, nullptr), noErr);
  EXPECT_EQ(pathOf(replacement, path), noErr);

  // Gone.
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(pathOf(replacement, path), errFSBadFSRef);
  EXPECT_EQ(errnoOf(replacement), ESTALE);

  // Made again under the same name, often on the very inode the old one had
  // (ext4 hands a freed inode out again at once): still another file, told
  // apart by its birth time, which the file system keeps to a clock tick.
  for (int round = 0; round < 5; ++round) {
    FSRef before;
    dir.makeFile("again.jpg", "1");
    ASSERT_EQ(FSPathMakeRef(bytes(dir / "again.jpg"), &before, nullptr), noErr);
    ASSERT_EQ(unlink((dir / "again.jpg").c_str()), 0);
    // Makes the two birth times differ: with a kernel tick of 10 ms, 25 ms covers at least two
    // ticks. Without the pause both files could share inode and birth time, and the old reference
    // could resolve to the new file.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    dir.makeFile("again.jpg", "2");
    ASSERT_EQ(pathOf(before, path), errFSBadFSRef) << "round " << round;
    ASSERT_EQ(unlink((dir / "again.jpg").c_str()), 0);
  }

  // A folder where the file was is not the file.
  const std::string other = dir.makeFile("other", "x");
  FSRef otherRef;
  ASSERT_EQ(FSPathMakeRef(bytes(other), &otherRef, nullptr), noErr);
  ASSERT_EQ(unlink(other.c_str()), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  EXPECT_EQ(pathOf(otherRef, path), errFSBadFSRef);
}

TEST(FSRefTest, EditsInPlaceKeepTheReference) {
  qz::test::TempDir dir("qzref");
  const std::string file = dir.makeFile("beach.jpg", "x");
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(bytes(file), &ref, nullptr), noErr);
  // Appending changes size and modification time, and the chmod below changes the mode. The inode
  // stays the same, so none of these may count towards the item's identity.
  FILE *out = fopen(file.c_str(), "a");
  ASSERT_NE(out, nullptr);
  fputs("more", out);
  fclose(out);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  std::string path;
  EXPECT_EQ(pathOf(ref, path), noErr);
}

TEST(FSRefTest, AFinalSymbolicLinkIsNotFollowed) {
  qz::test::TempDir dir("qzref");
  const std::string target = dir.makeDir("target");
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  FSRef ref;
  // Preset to true, the answer a followed link would give for the folder it points to; false has
  // to come from the link itself.
  Boolean isDirectory = true;
  ASSERT_EQ(FSPathMakeRef(bytes(link), &ref, &isDirectory), noErr);
  EXPECT_FALSE(isDirectory);
  // Pointing the link elsewhere replaces the link itself.
  const std::string newLink = dir / "new-link";
  ASSERT_EQ(symlink("elsewhere", newLink.c_str()), 0);
  ASSERT_EQ(rename(newLink.c_str(), link.c_str()), 0);
  std::string path;
  EXPECT_EQ(pathOf(ref, path), errFSBadFSRef);
  ASSERT_EQ(FSPathMakeRef(bytes(link), &ref, nullptr), noErr) << "a dangling link exists";
  EXPECT_EQ(pathOf(ref, path), noErr);
  EXPECT_EQ(path, link);
}

TEST(FSRefTest, KeepsTheStatusItWasMadeWith) {
  // As lstat found the item when the reference was made: a later change is
  // not looked up, and a link is described as itself.
  qz::test::TempDir dir("qzref");
  const std::string file = dir.makeFile("photo.jpg", "image");
  const std::string folder = dir.makeDir("album");
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(chmod(folder.c_str(), 02751), 0);
  const timespec times[2] = {{1000000000, 1}, {1234567890, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  for (const std::string &path : {file, folder, link}) {
    SCOPED_TRACE(path);
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(bytes(path), &ref, nullptr), noErr);
    // The mode goes from 0640 to 0600 after the reference was made. A status looked up afresh
    // would show 0600 and differ from before, which holds the earlier mode.
    if (path == file) {
      ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    }
    struct stat status {};
    // Neither this 99 nor the file's real size may show up below; the call has to overwrite the
    // field with zero.
    status.st_size = 99;
    ASSERT_EQ(QZFSRefGetStatus(&ref, &status), noErr);
    EXPECT_EQ(status.st_mode, before.st_mode);
    EXPECT_EQ(status.st_uid, before.st_uid);
    EXPECT_EQ(status.st_gid, before.st_gid);
    EXPECT_EQ(status.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(status.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(status.st_size, 0) << "what the reference does not keep is zero";
  }
  FSRef garbage;
  memset(&garbage, 0x5A, sizeof garbage);
  struct stat status {};
  EXPECT_EQ(QZFSRefGetStatus(&garbage, &status), errFSBadFSRef);
  EXPECT_EQ(QZFSRefGetStatus(nullptr, &status), paramErr);
}

TEST(FSRefTest, TheLastReferenceOfAThreadIsRefusedOnceAnotherThreadPushedItOut) {
  // Resolving the reference a thread made last skips the table's lock, not
  // its verdict: made into the ring's place again by others, it is gone.
  qz::test::TempDir dir("qzref");
  const std::string first = dir.makeFile("first", "x");
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(bytes(first), &ref, nullptr), noErr);
  std::string path;
  ASSERT_EQ(pathOf(ref, path), noErr);
  // This needs a thread of its own, since references made here would replace this thread's last
  // one and the shortcut would go untested. The join completes the other thread's work before the
  // check.
  std::thread([&] {
    // More paths made into references than the table keeps (links: cheap
    // to make, and each a path of its own).
    FSRef made;
    const std::string sub = dir.makeDir("d");
    for (int i = 0; i < 20000; ++i) {
      const std::string name = sub + "/" + std::to_string(i);
      ASSERT_EQ(symlink("x", name.c_str()), 0);
      ASSERT_EQ(FSPathMakeRef(bytes(name), &made, nullptr), noErr);
    }
  }).join();
  // The file is still on disk, yet the answer is the same as for a deleted one. Code that holds a
  // reference for long must be ready to make it again from the path.
  EXPECT_EQ(pathOf(ref, path), errFSBadFSRef);
  EXPECT_EQ(errnoOf(ref), ESTALE);
}

TEST(FSRefTest, ClimbingOutOfASymbolicLinkNamesWhatTheFileSystemNames) {
  qz::test::TempDir dir("qzref");
  char real[PATH_MAX];
  // Expected paths are built on the real path, since the temporary folder may itself lie behind a
  // symbolic link.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  const std::string top = real;
  dir.makeDir("a/b");
  dir.makeFile("a/photo.jpg", "deep");
  dir.makeFile("photo.jpg", "top");
  ASSERT_EQ(symlink((top + "/a/b").c_str(), (dir / "link").c_str()), 0);
  // In the first case link leads to a/b, whose parent is a, so the result is a/photo.jpg.
  // Collapsing "link/.." as text would give the top photo.jpg, which exists as well, so a wrong
  // answer would still come with noErr and shows in the path alone.
  struct {
    std::string given;
    std::string resolved;
  } const cases[] = {
      // link/.. is the parent of where the link leads, not this folder.
      {dir / "link/../photo.jpg", top + "/a/photo.jpg"},
      {dir / "a/b/../photo.jpg", top + "/a/photo.jpg"},
      {dir / "link/..", top + "/a"},
      {dir / "a/../photo.jpg", top + "/photo.jpg"},
  };
  for (const auto &c : cases) {
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(bytes(c.given), &ref, nullptr), noErr) << c.given;
    std::string path;
    EXPECT_EQ(pathOf(ref, path), noErr) << c.given;
    EXPECT_EQ(path, c.resolved) << c.given;
  }
  // Through a URL, as the handler makes its references.
  const auto text = qz::makeString(dir / "link/../photo.jpg");
  const auto url = qz::adopt(
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text.get(), kCFURLPOSIXPathStyle, false));
  FSRef ref;
  ASSERT_TRUE(CFURLGetFSRef(url.get(), &ref));
  std::string path;
  EXPECT_EQ(pathOf(ref, path), noErr);
  EXPECT_EQ(path, top + "/a/photo.jpg");
  FSRef none;
  // Dropping "missing/.." as text would find the existing photo.jpg; the missing component has to
  // make the lookup fail.
  EXPECT_EQ(FSPathMakeRef(bytes(dir / "missing/../photo.jpg"), &none, nullptr), fnfErr);
}

TEST(FSRefTest, PathTooLongForTheBuffer) {
  qz::test::TempDir dir("qzref");
  const std::string file = dir.makeFile("beach.jpg", "x");
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(bytes(file), &ref, nullptr), noErr);
  // One byte more than the path, for the terminating zero. With size() alone the characters fit
  // but the terminator does not, and the call must refuse.
  std::vector<UInt8> buffer(file.size() + 1);
  EXPECT_EQ(FSRefMakePath(&ref, buffer.data(), static_cast<UInt32>(file.size())), errFSPathTooLong);
  EXPECT_EQ(FSRefMakePath(&ref, buffer.data(), static_cast<UInt32>(buffer.size())), noErr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data())), file);
}

TEST(FSRefTest, GarbageIsRefusedNeverFollowed) {
  qz::test::TempDir dir("qzref");
  const std::string file = dir.makeFile("beach.jpg", "x");
  FSRef good;
  ASSERT_EQ(FSPathMakeRef(bytes(file), &good, nullptr), noErr);
  std::string path;

  FSRef zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(pathOf(zero, path), errFSBadFSRef);
  FSRef ones;
  memset(&ones, 0xFF, sizeof ones);
  EXPECT_EQ(pathOf(ones, path), errFSBadFSRef);
  EXPECT_EQ(errnoOf(ones), EINVAL);

  // Every single-byte change of a good reference's meaningful bytes.
  for (size_t i = 0; i < 32; ++i) {
    for (const UInt8 flip : {UInt8{0x01}, UInt8{0x80}, UInt8{0xFF}}) {
      FSRef bad = good;
      bad.hidden[i] ^= flip;
      EXPECT_EQ(pathOf(bad, path), errFSBadFSRef) << "byte " << i << " flipped with " << int{flip};
    }
  }
  // The fixed seed gives the same bytes in each run, so a reported round can be repeated.
  std::mt19937_64 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    FSRef bad;
    for (UInt8 &byte : bad.hidden) {
      byte = static_cast<UInt8>(random());
    }
    // Random bytes would almost all fail on the first four, so the even rounds carry good ones to
    // reach the later checks.
    if (round % 2 == 0) {
      memcpy(bad.hidden, good.hidden, 4);  // right magic, garbage elsewhere
    }
    ASSERT_EQ(pathOf(bad, path), errFSBadFSRef) << "round " << round;
  }
  EXPECT_EQ(pathOf(good, path), noErr);
}

TEST(FSRefTest, RepeatedReferencesToOneItemAreTheSame) {
  qz::test::TempDir dir("qzref");
  const std::string file = dir.makeFile("beach.jpg", "x");
  FSRef first;
  ASSERT_EQ(FSPathMakeRef(bytes(file), &first, nullptr), noErr);
  for (int i = 0; i < 1000; ++i) {
    FSRef again;
    ASSERT_EQ(FSPathMakeRef(bytes(file), &again, nullptr), noErr);
    // The whole struct is compared and again starts uninitialised, so the call has to write every
    // byte, unused ones included.
    ASSERT_EQ(memcmp(&first, &again, sizeof first), 0) << "the same path takes the same slot";
  }
  FSRef spelled;
  ASSERT_EQ(FSPathMakeRef(bytes(dir.path() + "/./beach.jpg"), &spelled, nullptr), noErr);
  EXPECT_EQ(memcmp(&first, &spelled, sizeof first), 0);
}

TEST(FSRefTest, SafeFromManyThreads) {
  qz::test::TempDir dir("qzref");
  std::vector<std::string> files;
  for (int i = 0; i < 16; ++i) {
    files.push_back(dir.makeFile("f" + std::to_string(i), "x"));
  }
  std::vector<std::thread> threads;
  // One counter for each thread, so no lock is needed; they are read after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The threads walk the same 16 files one step apart: thread 0 takes f5 at i = 5, thread 3
        // at i = 2. Comparing path with file catches a lookup that lands on another file's entry.
        const std::string &file = files[static_cast<size_t>((i + t) % 16)];
        FSRef ref;
        std::string path;
        if (FSPathMakeRef(bytes(file), &ref, nullptr) != noErr || pathOf(ref, path) != noErr ||
            path != file) {
          ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (int count : failures) {
    EXPECT_EQ(count, 0);
  }
}

}  // namespace

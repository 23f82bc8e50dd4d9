// Reading keyword values relative to an open folder: the platform's read,
// with getxattrat and, where a filter makes the kernel answer ENOSYS for it,
// its lgetxattr fallback; and the search walk built on it.

#include "TestSupport.h"
#include "corefoundation/CFRef.h"
#include "foundation/DirectoryReader.h"
#include "foundation/ExtendedAttributes.h"
#include "kit/FileSearch.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using qz::test::TempDir;

constexpr long kGetxattrat = 464;  // x86_64

// Makes the kernel answer ENOSYS for the system call nr in this process and
// every thread it starts from now on (a child of the test only).
bool refuseSystemCall(long nr) {
  // The program runs from the top for each system call. A jump's last two numbers say how many
  // instructions to skip on a match and on a mismatch. On x86_64 the first jump skips the early
  // allow; any other architecture falls into it, since call numbers mean other calls there. The
  // second jump falls into the ENOSYS answer when the number equals nr and otherwise skips over it
  // to the final allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length counts instructions, not bytes: 7 here.
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
  // process. An installed filter cannot be taken off again, so callers do this in a child.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Three entries for the reads: one with a value, one without, and a link without a value of its
// own to the one with it, so a read that follows links gives itself away.
struct Fixture {
  TempDir dir{"qzat"};
  std::string tagged, untagged, link;
  Fixture() {
    tagged = dir.makeFile("tagged.jpg");
    untagged = dir.makeFile("untagged.jpg");
    link = dir / "link.jpg";
    // Stored under the full name "user.QZKeywords", while the reads under test ask for
    // "QZKeywords".
    qz::test::setRawXattr(tagged, "user.QZKeywords", "Beach;Sun;");
    EXPECT_EQ(::symlink(tagged.c_str(), link.c_str()), 0);
  }
};

// The cases of the read, checked against what the getxattr system call
// itself answers; answers "" when each holds, else what failed.
std::string checkReads(const Fixture &f) {
  const int folder = ::open(f.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return "the folder cannot be opened";
  }
  std::string failures;
  // Failures are gathered as text instead of being reported through gtest, because this also runs
  // in a child process, whose gtest failures would not reach the parent.
  auto expect = [&](bool ok, const std::string &what) {
    if (!ok) {
      failures += what + "; ";
    }
  };
  // Callers check for user attribute support first; without the stored attribute there would be
  // nothing to dereference here.
  const std::string value = *qz::test::rawXattr(f.tagged, "user.QZKeywords");
  char buffer[64];
  ssize_t got =
      QZLGetXattrAt(folder, "tagged.jpg", f.tagged.c_str(), "QZKeywords", buffer, sizeof buffer);
  // The length is compared first, so a failed read's -1 never becomes a string length.
  expect(got == static_cast<ssize_t>(value.size()) &&
             std::string(buffer, static_cast<size_t>(got)) == value,
         "the value of a tagged file");
  // A null buffer of size 0 asks for the length alone, 10 for "Beach;Sun;".
  got = QZLGetXattrAt(folder, "tagged.jpg", f.tagged.c_str(), "QZKeywords", nullptr, 0);
  expect(got == static_cast<ssize_t>(value.size()), "the size of the value");
  errno = 0;
  // Three bytes cannot hold the 10 of the value. errno is cleared before such calls so that an
  // older error cannot pass for the expected one.
  got = QZLGetXattrAt(folder, "tagged.jpg", f.tagged.c_str(), "QZKeywords", buffer, 3);
  expect(got == -1 && errno == ERANGE, "ERANGE for a buffer too small");
  struct Refused {
    const char *entry;
    std::string path;
    int error;
  };
  const Refused refused[] = {
      {"untagged.jpg", f.untagged, ENODATA},
      {"link.jpg", f.link, ENODATA},  // the link's own, never its target's
      {"missing.jpg", f.dir / "missing.jpg", ENOENT},
  };
  for (const auto &c : refused) {
    errno = 0;
    got = QZLGetXattrAt(folder, c.entry, c.path.c_str(), "QZKeywords", buffer, sizeof buffer);
    expect(got == -1 && errno == c.error, std::string(c.entry) + " gives " + strerror(c.error) +
                                              ", got " + std::to_string(got) + " " +
                                              strerror(errno));
  }
  errno = 0;
  // The path still leads to the tagged file, so an implementation that turned to it for an empty
  // entry would return the value and fail here.
  expect(QZLGetXattrAt(folder, "", f.tagged.c_str(), "QZKeywords", buffer, sizeof buffer) == -1 &&
             errno == ENOENT,
         "ENOENT for an empty entry");
  errno = 0;
  expect(QZLGetXattrAt(folder, nullptr, f.tagged.c_str(), "QZKeywords", buffer, sizeof buffer) ==
                 -1 &&
             errno == EINVAL,
         "EINVAL for a null entry");
  ::close(folder);
  return failures;
}

TEST(AFolderRelativeRead, ReadsTheEntrysOwnValueAsGetxattrDoes) {
  const Fixture f;
  QZ_REQUIRE_USER_XATTRS(f.dir.path());
  errno = 0;
  // Only ENOSYS matters here. Any other answer, including an error about the null and zero
  // arguments, shows that the kernel knows the call.
  const long probe = ::syscall(kGetxattrat, AT_FDCWD, f.tagged.c_str(), AT_SYMLINK_NOFOLLOW,
                               "user.QZKeywords", nullptr, 0);
  if (probe < 0 && errno == ENOSYS) {
    GTEST_SKIP() << "the kernel has no getxattrat: the fallback test covers this kernel";
  }
  EXPECT_EQ(checkReads(f), "");
}

TEST(AFolderRelativeRead, FallsBackToThePathWhereTheKernelLacksGetxattrat) {
  const Fixture f;
  QZ_REQUIRE_USER_XATTRS(f.dir.path());
  // The child's exit code names the step that failed: 2 for the filter, 3 for the common cases, 4
  // for the read without a path.
  const int status = qz::test::runInChild(
      [&] {
        if (!refuseSystemCall(kGetxattrat)) {
          std::perror("seccomp");
          return 2;
        }
        const std::string failures = checkReads(f);
        if (!failures.empty()) {
          std::fprintf(stderr, "%s\n", failures.c_str());
          return 3;
        }
        // Without getxattrat, the read needs the path.
        char buffer[64];
        const int folder = ::open(f.dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        errno = 0;
        // With the call refused and no path to fall back to, ENOSYS itself has to come through.
        if (QZLGetXattrAt(folder, "tagged.jpg", nullptr, "QZKeywords", buffer, sizeof buffer) !=
                -1 ||
            errno != ENOSYS) {
          return 4;
        }
        return 0;
      },
      false);
  EXPECT_EQ(status, 0);
}

// The read through an open descriptor answers as getxattr on the item's path.
TEST(ADescriptorRead, ReadsTheOpenItemsOwnValueAsGetxattrDoes) {
  const Fixture f;
  QZ_REQUIRE_USER_XATTRS(f.dir.path());
  // The folder gets a value too, so the descriptor read is checked on a folder as well as on
  // files.
  qz::test::setRawXattr(f.dir.path(), "user.QZKeywords", "Trips;");
  struct Case {
    std::string path;
    int flags;
  };
  for (const Case &c : {Case{f.dir.path(), O_RDONLY | O_DIRECTORY}, Case{f.tagged, O_RDONLY},
                        Case{f.untagged, O_RDONLY}}) {
    SCOPED_TRACE(c.path);
    const int fd = ::open(c.path.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buffer[64];
    errno = 0;
    const ssize_t got = QZFGetXattr(fd, "QZKeywords", buffer, sizeof buffer);
    // Saved at once, because the calls that follow may overwrite errno; the same goes for
    // smallError before the close.
    const int error = errno;
    const ssize_t size = QZFGetXattr(fd, "QZKeywords", nullptr, 0);
    errno = 0;
    const ssize_t small = QZFGetXattr(fd, "QZKeywords", buffer, 1);
    const int smallError = errno;
    ::close(fd);
    const auto value = qz::test::rawXattr(c.path, "user.QZKeywords");
    if (value) {
      // A failed read's -1 is raised to 0, so it compares as an empty string instead of asking for
      // a huge length.
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0))), *value);
      EXPECT_EQ(size, static_cast<ssize_t>(value->size()));
      EXPECT_TRUE(small == -1 && smallError == ERANGE);
    } else {
      EXPECT_TRUE(got == -1 && error == ENODATA);
    }
  }
  errno = 0;
  char buffer[8];
  EXPECT_EQ(QZFGetXattr(-1, "QZKeywords", buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EBADF);
}

// A tree whose large folder is split into batches that idle threads take,
// with a tagged folder among its untagged ones.
struct Tree {
  TempDir dir{"qzatwalk"};
  std::set<std::string> tagged;
  Tree() {
    for (const char *folder : {"big", "small", "small/deeper"}) {
      dir.makeDir(folder);
    }
    // Every seventh file from f0 to f2996 is tagged, 429 in all. With the two files and the folder
    // tagged below, a complete walk finds 432 items.
    for (int i = 0; i < 3000; ++i) {
      const std::string path = dir.makeFile("big/f" + std::to_string(i));
      if (i % 7 == 0) {
        qz::test::setRawXattr(path, "user.QZKeywords", "Beach;");
        tagged.insert(path);
      }
    }
    // Lower case here and "Beach" elsewhere, while the walk looks for "BEACH": only a search that
    // ignores case finds them all.
    for (const char *name : {"small/a", "small/deeper/b"}) {
      const std::string path = dir.makeFile(name);
      qz::test::setRawXattr(path, "user.QZKeywords", "beach;Sun;");
      tagged.insert(path);
    }
    const std::string folder = dir / "small/deeper";
    qz::test::setRawXattr(folder, "user.QZKeywords", "Beach;");
    tagged.insert(folder);
  }
};

// What a walk reports. The callbacks may run on several threads at once, so both containers are
// changed only under the mutex.
struct Seen {
  std::mutex mutex;
  std::set<std::string> found;
  std::vector<std::pair<std::string, int>> failed;
};

int walk(const std::string &folder, Seen &seen, unsigned threads) {
  QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
  callbacks.context = &seen;
  // The callbacks are plain function pointers and cannot capture, so the Seen object reaches them
  // through context.
  callbacks.found = [](void *context, const char *path, const char *, size_t) {
    auto &s = *static_cast<Seen *>(context);
    const std::lock_guard lock(s.mutex);
    s.found.insert(path);
  };
  callbacks.failed = [](void *context, const char *path, int error) {
    auto &s = *static_cast<Seen *>(context);
    const std::lock_guard lock(s.mutex);
    s.failed.emplace_back(path, error);
  };
  const char *folders[] = {folder.c_str()};
  auto keyword = qz::makeString("BEACH");
  return QZFileSearchWalk(folders, 1, keyword.get(), &callbacks, threads);
}

// With lgetxattr refused, every item is still read: each file through its
// open folder (kept open for batches examined on other threads), each folder
// below the top through its own descriptor. Nothing is read by path.
TEST(AFolderRelativeSearch, ReadsEveryFileThroughItsOpenFolderOnEveryThread) {
  const Tree tree;
  QZ_REQUIRE_USER_XATTRS(tree.dir.path());
  const int status = qz::test::runInChild(
      [&] {
        // Refused before the walk starts its threads, since a thread inherits the filter of the
        // one that creates it. A read by path through lgetxattr would now fail with ENOSYS.
        if (!refuseSystemCall(SYS_lgetxattr)) {
          return 2;
        }
        // Filled and compared inside the child; the parent's memory would not show what the
        // child's walk found, so only the exit code and stderr carry the result out.
        Seen seen;
        if (walk(tree.dir.path(), seen, 8) != 0) {
          return 3;
        }
        if (seen.found != tree.tagged) {
          std::fprintf(stderr, "found %zu of %zu\n", seen.found.size(), tree.tagged.size());
          return 4;
        }
        for (const auto &[path, error] : seen.failed) {
          std::fprintf(stderr, "%s failed: %s\n", path.c_str(), strerror(error));
        }
        // Checked apart from the found set: an untagged item that could not be read leaves that
        // set correct and shows up only here.
        return seen.failed.empty() ? 0 : 5;
      },
      false);
  EXPECT_EQ(status, 0);
}

// Without getxattrat the walk finds the same and reports nothing.
TEST(AFolderRelativeSearch, FindsTheSameWhereTheKernelLacksGetxattrat) {
  const Tree tree;
  QZ_REQUIRE_USER_XATTRS(tree.dir.path());
  const int status = qz::test::runInChild(
      [&] {
        if (!refuseSystemCall(kGetxattrat)) {
          return 2;
        }
        Seen seen;
        if (walk(tree.dir.path(), seen, 8) != 0) {
          return 3;
        }
        // Both conditions share code 4: a wrong set of items, or an error reported although the
        // fallback should have read the item.
        return seen.found == tree.tagged && seen.failed.empty() ? 0 : 4;
      },
      false);
  EXPECT_EQ(status, 0);
}

}  // namespace

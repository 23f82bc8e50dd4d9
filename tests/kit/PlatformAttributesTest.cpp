// The platform's extended-attribute wrappers and advisory file locks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>

#include "KitFixture.h"
#include "foundation/ExtendedAttributes.h"
#include "foundation/FileLock.h"

namespace qz::test {
namespace {

class PlatformAttributes : public KitTest {};

TEST_F(PlatformAttributes, NamesLiveInTheUserNamespace) {
  const std::string path = file("photo.jpg");
  // The wrapper is given the bare name, and the raw read below finds the attribute under "user."
  // plus that name.
  ASSERT_EQ(QZSetXattr(path.c_str(), "QZKeywords", "Beach;", 6, 0), 0);
  EXPECT_EQ(rawXattr(path, "user.QZKeywords"), "Beach;");
  char buffer[16] = {};
  // A null buffer with size 0 asks for the length only, so a caller can allocate before reading.
  EXPECT_EQ(QZLGetXattr(path.c_str(), "QZKeywords", nullptr, 0), 6);
  EXPECT_EQ(QZGetXattr(path.c_str(), "QZKeywords", buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "Beach;");

  // Cleared so that the EEXIST below must come from the next call and not from an earlier one.
  errno = 0;
  // The two flags are opposites: create refuses a name that exists, replace refuses one that does
  // not.
  EXPECT_EQ(QZSetXattr(path.c_str(), "QZKeywords", "x", 1, kQZXattrCreate), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(QZSetXattr(path.c_str(), "Other", "x", 1, kQZXattrReplace), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(QZLGetXattr(path.c_str(), "QZKeywords", buffer, 3), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(QZRemoveXattr(path.c_str(), "QZKeywords"), 0);
  EXPECT_EQ(QZRemoveXattr(path.c_str(), "QZKeywords"), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(QZSetXattr(path.c_str(), "QZKeywords", "x", 1, 7), -1);
  EXPECT_EQ(errno, EINVAL);
  // The prefix counts towards the limit: 251 characters plus the 5 of "user." make 256, one more
  // than the 255 Linux allows.
  EXPECT_EQ(QZSetXattr(path.c_str(), std::string(251, 'n').c_str(), "x", 1, 0), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(QZLGetXattr(nullptr, "QZKeywords", nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(PlatformAttributes, ListShowsOnlyUserNamesWithoutPrefix) {
  const std::string path = file("photo.jpg");
  setRawXattr(path, "user.QZKeywords", "Beach;");
  setRawXattr(path, "user.xdg.comment", "hi");
  // Only a privileged process may set trusted attributes, so other users run the test without this
  // extra name.
  if (::geteuid() == 0) {
    setRawXattr(path, "trusted.hidden", "x");  // another namespace
  }
  const ssize_t size = QZListXattr(path.c_str(), nullptr, 0);
  // sizeof a literal includes its terminating zero, just as the list ends each name with one: 11 +
  // 12 = 23 bytes.
  ASSERT_EQ(size, static_cast<ssize_t>(sizeof "QZKeywords" + sizeof "xdg.comment"));
  std::string list(static_cast<size_t>(size), '\0');
  ASSERT_EQ(QZListXattr(path.c_str(), list.data(), list.size()), size);
  // The file system may return names in either order. The explicit size keeps the zero bytes in
  // the expected strings, which would otherwise stop at the first name.
  const bool eitherOrder = list == std::string("QZKeywords\0xdg.comment\0", static_cast<size_t>(size)) ||
                           list == std::string("xdg.comment\0QZKeywords\0", static_cast<size_t>(size));
  EXPECT_TRUE(eitherOrder) << list;
  EXPECT_EQ(QZListXattr(path.c_str(), list.data(), 4), -1);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(QZListXattr(path.c_str(), nullptr, list.size()), -1);  // no buffer to copy into
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(QZListXattr(file("bare").c_str(), nullptr, 0), 0);
}

TEST_F(PlatformAttributes, LinkTargetOnlyForLinks) {
  const std::string target = file("photo.jpg");
  const std::string link = dir / "link";
  // The link text is relative, so it has to be resolved against the link's folder and not the
  // working directory.
  ASSERT_EQ(::symlink("photo.jpg", link.c_str()), 0);
  char *resolved = QZCopyLinkTarget(link.c_str());
  ASSERT_NE(resolved, nullptr);
  // The temporary folder's own path may pass through links, so the comparison uses the canonical
  // form of the target.
  char *canonical = realpath(target.c_str(), nullptr);
  EXPECT_STREQ(resolved, canonical);
  free(canonical);
  free(resolved);
  EXPECT_EQ(QZCopyLinkTarget(target.c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  EXPECT_EQ(QZCopyLinkTarget((dir / "dangling").c_str()), nullptr);
}

// Whether another process could take the lock on path right now.
bool lockedElsewhere(const std::string &path) {
  const int rc = runInChild(
      [&] {
        // A flock lock belongs to the open file description. The probe therefore opens the file
        // itself; a descriptor inherited from the parent would share the parent's lock and never
        // conflict with it.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
          return 2;
        }
        // LOCK_NB returns at once instead of waiting. Exit code 0 means the probe got the lock, 1
        // that it was refused and 2 that the open failed; a lock it did get ends with the child.
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
      },
      false);
  EXPECT_TRUE(rc == 0 || rc == 1) << "probe child failed: " << rc;
  return rc == 1;
}

TEST_F(PlatformAttributes, ItemLockHoldsRegularFilesAndFoldersOnly) {
  const std::string regular = file("photo.jpg");
  const std::string folder = dir.makeDir("album");
  for (const std::string &path : {regular, folder}) {
    SCOPED_TRACE(path);
    {
      // The inner block sets the lock's lifetime: leaving it runs the destructor, and the check
      // after the block expects the lock to be free.
      const auto lock = qz::FileLock::item(path.c_str());
      ASSERT_TRUE(lock.held()) << strerror(errno);
      EXPECT_TRUE(lockedElsewhere(path));
    }
    EXPECT_FALSE(lockedElsewhere(path)) << "the lock outlived its holder";
  }

  // Neither a FIFO (whose open could block) nor a link is opened.
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto start = std::chrono::steady_clock::now();
  // The temporary is destroyed before errno is read, so destroying a lock that was never held must
  // leave errno alone.
  EXPECT_FALSE(qz::FileLock::item(fifo.c_str()).held());
  EXPECT_EQ(errno, EINVAL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(::symlink(regular.c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(qz::FileLock::item((dir / "link").c_str()).held());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(qz::FileLock::item((dir / "missing").c_str()).held());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformAttributes, LockFileIsCreatedPrivateAndExcludesOthers) {
  const std::string lockPath = dir / "prefs.lock";
  ::umask(022);
  auto lock = qz::FileLock::lockFile(lockPath.c_str());
  ASSERT_TRUE(lock.held()) << strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
  // With umask 022 a file requested as 0666 would come out as 0644, so 0600 shows that the lock
  // code itself asks for a private mode. The mask 07777 drops the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_TRUE(lockedElsewhere(lockPath));

  // A second holder in this process waits until the first lets go.
  std::atomic<bool> acquired{false};
  // The flag is atomic because this thread reads it while the waiter may be writing it.
  std::thread waiter([&] {
    const auto second = qz::FileLock::lockFile(lockPath.c_str());
    acquired = second.held();
  });
  // Gives the waiter time to reach the lock. If it starts late the flag is still false, so a slow
  // machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired);
  // Must come before join: the waiter blocks until this lock is released, so joining first would
  // deadlock.
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(acquired);

  // The waiter's lock ended with its thread, so the target is free by now and the refusal is due
  // to the link.
  ASSERT_EQ(::symlink(lockPath.c_str(), (dir / "link.lock").c_str()), 0);
  EXPECT_FALSE(qz::FileLock::lockFile((dir / "link.lock").c_str()).held());
}

}  // namespace
}  // namespace qz::test

// The lock that serialises writers of one file's keywords: it lives on the
// file itself (a byte far beyond its end, or flock for a folder), so that
// writers of every environment and user meet there and nobody can take its
// place in advance; it follows a file that was replaced meanwhile, waits a
// bounded time and then answers busy with nothing written, and nests within
// one thread.
#include "foundation/ItemLock.h"

#include "KitFixture.h"
#include "kit/KeywordValue.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qz::test {
namespace {

using Clock = std::chrono::steady_clock;

// Sets an environment variable for the test's life (nullptr unsets it).
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = ::getenv(name)) {
      old_ = old;
      had_ = true;
    }
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

private:
  const char *name_;
  std::string old_;
  bool had_ = false;
};

// A child process that takes something (take answers whether it could) and
// holds it until destruction.
class HeldElsewhere {
public:
  explicit HeldElsewhere(const std::function<bool()> &take, bool unprivileged = false) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (unprivileged && (::setgid(unprivilegedGid()) != 0 || ::setuid(unprivilegedUid()) != 0)) {
        ::_exit(1);
      }
      const char answer = take() ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char answer = 0;
    held_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  ~HeldElsewhere() {
    if (release_ >= 0) {
      ::close(release_);
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool held() const { return held_; }

private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

class AnItemLock : public KitTest {
protected:
  void SetUp() override {
    KitTest::SetUp();
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  }
  TempDir runtime{"runtime"};
  TempDir tmp{"tmp"};
  ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", runtime.path().c_str()};
  ScopedEnv tmpDir{"TMPDIR", tmp.path().c_str()};
  ScopedEnv shortWait{"QZ_ITEM_LOCK_TIMEOUT_MS", "300"};
};

// A program holding flock on the image used to make tagging wait for good.
TEST_F(AnItemLock, ProgramsOwnFlockOnTheImageDoesNotBlockTagging) {
  const std::string path = file("photo.jpg", "Beach;");
  const HeldElsewhere flocked([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(flocked.held());
  const int rc = runInChild(
      [&] {
        ::alarm(10);  // a wait for ever ends the child here
        const FSRef ref = refFor(path);
        return AddKeywordToXAttr(ref, CFSTR("Sun")) + RemoveKeywordFromXAttr(ref, CFSTR("Beach"));
      },
      false);
  EXPECT_EQ(rc, 0) << (rc == 128 + SIGALRM ? "tagging waited for the program's flock" : "");
  EXPECT_EQ(stored(path), "Sun;");
}

// Opening and closing the image in the host's process would drop every
// record lock the host holds on it.
TEST_F(AnItemLock, HostsRecordLockOnItsImageSurvivesTagging) {
  const std::string path = file("photo.jpg");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &range), 0);
  const pid_t host = ::getpid();

  EXPECT_EQ(AddKeywordToXAttr(refFor(path), CFSTR("Beach")), 0);
  EXPECT_EQ(RemoveKeywordFromXAttr(refFor(path), CFSTR("Beach")), 0);

  const int rc = runInChild(
      [&] {
        const int probe = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        if (probe < 0 || ::fcntl(probe, F_GETLK, &query) != 0) {
          return 2;
        }
        return query.l_type != F_UNLCK && query.l_pid == host ? 0 : 1;
      },
      false);
  EXPECT_EQ(rc, 0) << "the host's lock on its file went";
  ::close(fd);
}

TEST_F(AnItemLock, LockHeldElsewhereGivesBusyWithNothingWritten) {
  const std::string path = file("photo.jpg", "Beach;Favorite;");
  const HeldElsewhere holder([&] { return ::QZItemLockPath(path.c_str()) >= 0; });
  ASSERT_TRUE(holder.held());
  const FSRef ref = refFor(path);
  const struct {
    const char *name;
    std::function<UInt8()> call;
  } writes[] = {
      {"AddKeywordToXAttr", [&] { return AddKeywordToXAttr(ref, CFSTR("Sun")); }},
      {"RemoveKeywordFromXAttr", [&] { return RemoveKeywordFromXAttr(ref, CFSTR("Beach")); }},
      {"MarkAsFavorite", [&] { return MarkAsFavorite(ref); }},
      {"UnmarkAsFavorite", [&] { return UnmarkAsFavorite(ref); }},
  };
  for (const auto &w : writes) {
    SCOPED_TRACE(w.name);
    const auto start = Clock::now();
    EXPECT_EQ(w.call(), EBUSY);
    const auto waited = Clock::now() - start;
    // The 300 ms asked for, not the 5 s the lock waits by default.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(4500));
  }
  EXPECT_EQ(stored(path), "Beach;Favorite;");
  EXPECT_EQ(rawXattrNames(path), std::vector<std::string>{kKeywordsName});
  // Reading takes no lock.
  EXPECT_TRUE(HasKeyword(ref, CFSTR("favorite")));
}

TEST_F(AnItemLock, TryingDoesNotWait) {
  const ScopedEnv longWait("QZ_ITEM_LOCK_TIMEOUT_MS", "5000");
  const std::string path = file("photo.jpg");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  {
    const HeldElsewhere holder([&] { return ::QZItemLockPath(path.c_str()) >= 0; });
    ASSERT_TRUE(holder.held());
    const auto start = Clock::now();
    errno = 0;
    EXPECT_FALSE(qz::ItemLock::tryIdentified(path.c_str(), st.st_dev, st.st_ino).held());
    EXPECT_EQ(errno, EBUSY);
    // Far short of the 5 s a waiting lock would take.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  }
  // Free, it is taken; taken again by the same thread, it nests.
  auto first = qz::ItemLock::tryIdentified(path.c_str(), st.st_dev, st.st_ino);
  ASSERT_TRUE(first.held()) << strerror(errno);
  auto second = qz::ItemLock::tryIdentified(path.c_str(), st.st_dev, st.st_ino);
  EXPECT_TRUE(second.held());
  EXPECT_EQ(runInChild(
                [&] {
                  return ::QZItemLockIdentified(path.c_str(), st.st_dev, st.st_ino, 1) >= 0 ? 0
                                                                                            : errno;
                },
                false),
            EBUSY);
}

TEST_F(AnItemLock, WaitIsBoundedEvenWhenAskedToWaitLonger) {
  const ScopedEnv longWait("QZ_ITEM_LOCK_TIMEOUT_MS", "600000");
  const std::string path = file("photo.jpg");
  const HeldElsewhere holder([&] { return ::QZItemLockPath(path.c_str()) >= 0; });
  ASSERT_TRUE(holder.held());
  const auto start = Clock::now();
  EXPECT_EQ(AddKeywordToXAttr(refFor(path), CFSTR("Sun")), EBUSY);
  const auto waited = Clock::now() - start;
  // About the 5 s the lock waits at most, far from the ten minutes asked.
  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_FALSE(stored(path));
}

TEST_F(AnItemLock, NestsInOneThreadAndExcludesOthers) {
  const std::string path = file("photo.jpg");
  const std::string link = dir / "link.jpg";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto outer = qz::ItemLock::path(path.c_str());
  ASSERT_TRUE(outer.held()) << strerror(errno);
  auto inner = qz::ItemLock::path(link.c_str());  // the same item through a link
  ASSERT_TRUE(inner.held());
  // The kit re-enters the lock its caller holds.
  EXPECT_EQ(AddKeywordToXAttr(refFor(path), CFSTR("Beach")), 0);
  EXPECT_EQ(stored(path), "Beach;");

  const auto otherThreadTakes = [&] {
    std::atomic<int> error{0};
    std::thread([&] {
      const auto lock = qz::ItemLock::path(path.c_str());
      error = lock.held() ? 0 : errno;
    }).join();
    return error.load();
  };
  const auto otherProcessTakes = [&] {
    return runInChild([&] { return ::QZItemLockPath(path.c_str()) >= 0 ? 0 : errno; }, false);
  };
  EXPECT_EQ(otherThreadTakes(), EBUSY);
  EXPECT_EQ(otherProcessTakes(), EBUSY);
  inner.unlock();
  EXPECT_EQ(otherThreadTakes(), EBUSY) << "one release of two let the lock go";
  outer.unlock();
  EXPECT_EQ(otherThreadTakes(), 0);
  EXPECT_EQ(otherProcessTakes(), 0);
}

// Where the lock lived in a folder chosen by the environment, a desktop
// session and a cron job or ssh login each had a table of its own and did
// not exclude each other.
TEST_F(AnItemLock, WritersOfDifferentEnvironmentsExcludeEachOther) {
  const std::string path = file("photo.jpg");
  const TempDir otherTmp{"other-tmp"};
  const HeldElsewhere desktop([&] { return ::QZItemLockPath(path.c_str()) >= 0; });
  ASSERT_TRUE(desktop.held());
  const ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  const ScopedEnv otherTmpDir("TMPDIR", otherTmp.path().c_str());
  EXPECT_EQ(runInChild([&] { return ::QZItemLockPath(path.c_str()) >= 0 ? 0 : errno; }, false),
            EBUSY);
}

// Nothing but a writer of the file can hold its lock: a folder or file
// planted where a table of locks once lived blocks nobody, and a user who may
// only read the file cannot take it.
TEST_F(AnItemLock, NobodyButAWriterOfTheFileCanHoldIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  const std::string path = file("photo.jpg", "Beach;");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  const std::string planted = tmp / ("qzkeywords-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
  ASSERT_EQ(::chown(planted.c_str(), unprivilegedUid(), unprivilegedGid()), 0);
  const ScopedEnv noWait("QZ_ITEM_LOCK_TIMEOUT_MS", "0");
  {
    // A reader holds "its" lock: it holds nothing the writers use.
    const HeldElsewhere reader([&] { return ::QZItemLockPath(path.c_str()) >= 0; }, true);
    ASSERT_TRUE(reader.held());
    const auto lock = qz::ItemLock::path(path.c_str());
    EXPECT_TRUE(lock.held()) << strerror(errno);
  }
  EXPECT_EQ(AddKeywordToXAttr(refFor(path), CFSTR("Sun")), 0);
  EXPECT_EQ(stored(path), "Beach;Sun;");
}

// A writer that replaces the file (a new inode under the name) while
// another waits for its lock: the one waiting ends up holding the new file,
// never the old one that no name leads to any more.
TEST_F(AnItemLock, FollowsAFileReplacedWhileWaiting) {
  const std::string path = file("photo.jpg", "Beach;");
  const std::string replacement = file("photo.new", "Beach;Sun;");
  const ScopedEnv longerWait("QZ_ITEM_LOCK_TIMEOUT_MS", "4000");
  int replaced[2];
  ASSERT_EQ(::pipe(replaced), 0);
  const HeldElsewhere replacer([&] {
    if (::QZItemLockPath(path.c_str()) < 0) {
      return false;
    }
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const bool ok = ::rename(replacement.c_str(), path.c_str()) == 0;
      (void)!::write(replaced[1], ok ? "y" : "n", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::_exit(0);  // the old file's lock goes with the process
    }).detach();
    return true;
  });
  ASSERT_TRUE(replacer.held());
  auto lock = qz::ItemLock::path(path.c_str());
  ASSERT_TRUE(lock.held()) << strerror(errno);
  char ok = 0;
  ASSERT_EQ(::read(replaced[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  EXPECT_NE(QZItemLockHoldSerial(now.st_dev, now.st_ino), 0U) << "the new file is not held";
  const ScopedEnv noWait("QZ_ITEM_LOCK_TIMEOUT_MS", "0");
  EXPECT_EQ(runInChild([&] { return ::QZItemLockPath(path.c_str()) >= 0 ? 0 : errno; }, false),
            EBUSY);
  ::close(replaced[0]);
  ::close(replaced[1]);
}

// By identity, a lock is of that item or of none: the file at the path
// replaced since the identity was seen answers ESTALE.
TEST_F(AnItemLock, ByIdentityRefusesAnotherItemAtThePath) {
  const std::string path = file("photo.jpg");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string replacement = file("photo.new");
  ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0);
  errno = 0;
  EXPECT_LT(::QZItemLockIdentified(path.c_str(), before.st_dev, before.st_ino, 0), 0);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(AddKeywordToXAttr(refFor(path), CFSTR("Sun")), 0) << "a new reference works";
}

// Folders are locked too (flock on the folder), and excluded likewise.
TEST_F(AnItemLock, FoldersExcludeOtherProcesses) {
  const std::string folder = dir.makeDir("album");
  const HeldElsewhere holder([&] { return ::QZItemLockPath(folder.c_str()) >= 0; });
  ASSERT_TRUE(holder.held());
  const ScopedEnv noWait("QZ_ITEM_LOCK_TIMEOUT_MS", "0");
  EXPECT_EQ(runInChild([&] { return ::QZItemLockPath(folder.c_str()) >= 0 ? 0 : errno; }, false),
            EBUSY);
}

// A FIFO is never opened (that would block) and carries no attributes:
// locking it answers at once.
TEST_F(AnItemLock, SpecialFilesAreNeverOpened) {
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int rc = runInChild(
      [&] {
        ::alarm(10);
        return ::QZItemLockPath(fifo.c_str()) >= 0 ? 0 : errno;
      },
      false);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qz::test

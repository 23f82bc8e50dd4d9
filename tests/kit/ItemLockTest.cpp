// The lock that serialises writers of one file's keywords: it lives in a
// lock table of the user's own, never on the file, waits a bounded time and
// then answers busy with nothing written, and nests within one thread.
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
  explicit HeldElsewhere(const std::function<bool()> &take) {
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

mode_t modeOf(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class AnItemLock : public KitTest {
protected:
  void SetUp() override {
    KitTest::SetUp();
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  }
  std::string tableFolder() const { return runtime / "qzkeywords"; }
  // Every file of the table in folder is a regular file of mode 0600.
  static void expectTableIn(const std::string &folder) {
    EXPECT_EQ(modeOf(folder), S_IFDIR | 0700) << folder;
    for (int table = 0; table < QZ_ITEM_LOCK_TABLES; ++table) {
      const std::string name = folder + "/items." + std::to_string(table) + ".lock";
      EXPECT_EQ(modeOf(name), S_IFREG | 0600) << name;
    }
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
    EXPECT_FALSE(qz::ItemLock::tryItem(st.st_dev, st.st_ino).held());
    EXPECT_EQ(errno, EBUSY);
    // Far short of the 5 s a waiting lock would take.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  }
  // Free, it is taken; taken again by the same thread, it nests.
  auto first = qz::ItemLock::tryItem(st.st_dev, st.st_ino);
  ASSERT_TRUE(first.held()) << strerror(errno);
  auto second = qz::ItemLock::tryItem(st.st_dev, st.st_ino);
  EXPECT_TRUE(second.held());
  EXPECT_EQ(
      runInChild([&] { return ::QZItemTryLock(st.st_dev, st.st_ino) >= 0 ? 0 : errno; }, false),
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

TEST_F(AnItemLock, TableLivesInAPrivateFolderOfTheUser) {
  const std::string path = file("photo.jpg");
  const std::string fallback = tmp / ("qzkeywords-" + std::to_string(::geteuid()));
  {
    const auto lock = qz::ItemLock::path(path.c_str());
    ASSERT_TRUE(lock.held()) << strerror(errno);
  }
  expectTableIn(tableFolder());

  // A runtime folder others may enter is not used; nor is a missing one.
  // (A thread chooses its table when it first locks; each case starts anew.)
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
  for (const char *runtimeValue : {runtime.path().c_str(), static_cast<const char *>(nullptr)}) {
    const ScopedEnv env("XDG_RUNTIME_DIR", runtimeValue);
    std::thread([&] {
      const auto lock = qz::ItemLock::path(path.c_str());
      ASSERT_TRUE(lock.held()) << strerror(errno);
      expectTableIn(fallback);
    }).join();
  }
}

// The slots are spread over the table's files: every item held here is
// refused to another process, and every one is free once released.
TEST_F(AnItemLock, ItemsOfEveryTableFileExcludeOtherProcesses) {
  constexpr int kItems = 64;  // far more than the files, so each is used
  std::vector<qz::ItemLock> held;
  for (int item = 0; item < kItems; ++item) {
    held.push_back(qz::ItemLock::item(1, 1000 + item));
    ASSERT_TRUE(held.back().held()) << strerror(errno);
  }
  const auto othersTake = [&] {
    return runInChild(
        [&] {
          int taken = 0;
          for (int item = 0; item < kItems; ++item) {
            const auto lock = qz::ItemLock::item(1, 1000 + item);
            taken += lock.held() ? 1 : 0;
          }
          return taken;
        },
        false);
  };
  const ScopedEnv noWait("QZ_ITEM_LOCK_TIMEOUT_MS", "0");
  EXPECT_EQ(othersTake(), 0);
  held.clear();
  EXPECT_EQ(othersTake(), kItems);
}

TEST_F(AnItemLock, RuntimeTableFolderThatIsALinkIsNotUsed) {
  const std::string elsewhere = tmp.makeDir("elsewhere");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), tableFolder().c_str()), 0);
  const std::string path = file("photo.jpg");
  {
    const auto lock = qz::ItemLock::path(path.c_str());
    ASSERT_TRUE(lock.held()) << strerror(errno);
  }
  expectTableIn(tmp / ("qzkeywords-" + std::to_string(::geteuid())));
  EXPECT_EQ(modeOf(elsewhere + "/items.0.lock"), 0U) << "the table was made through the link";
}

TEST_F(AnItemLock, UntrustedTableGivesNoLockAndNothingWritten) {
  const std::string fallback = tmp / ("qzkeywords-" + std::to_string(::geteuid()));
  const std::string elsewhere = tmp.makeDir("elsewhere");
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
  const struct {
    const char *name;
    std::function<void()> arrange;
  } cases[] = {
      {"fallback folder others may write",
       [&] {
         ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);
       }},
      {"fallback folder is a link to a private folder",
       [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), fallback.c_str()), 0); }},
      // One file of the table refused refuses the table.
      {"lock file is a link",
       [&] {
         ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
         ASSERT_EQ(::symlink((elsewhere + "/x").c_str(), (fallback + "/items.5.lock").c_str()), 0);
       }},
      {"lock file is a FIFO",
       [&] {
         ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
         ASSERT_EQ(::mkfifo((fallback + "/items.0.lock").c_str(), 0600), 0);
       }},
      {"fallback folder of another user",
       [&] {
         ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(fallback.c_str(), unprivilegedUid(), unprivilegedGid()), 0);
         } else {
           GTEST_SKIP() << "needs root to give a folder away";
         }
       }},
  };
  const ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -rf '" + fallback + "'").c_str()), 0);
    c.arrange();
    if (::testing::Test::IsSkipped()) {
      continue;
    }
    const std::string path = file(std::string(c.name) + ".jpg", "Beach;");
    errno = 0;
    EXPECT_LT(::QZItemLockPath(path.c_str()), 0);
    EXPECT_EQ(errno, ENOLCK);
    EXPECT_EQ(AddKeywordToXAttr(refFor(path), CFSTR("Sun")), ENOLCK);
    EXPECT_EQ(RemoveKeywordFromXAttr(refFor(path), CFSTR("Beach")), ENOLCK);
    EXPECT_EQ(stored(path), "Beach;");
  }
  EXPECT_FALSE(rawXattrNames(elsewhere).size());
  EXPECT_EQ(modeOf(elsewhere + "/x"), 0U) << "a lock file was made through the link";
}

TEST_F(AnItemLock, ReadingMakesNoLockTable) {
  const std::string path = file("photo.jpg", "Beach;");
  const FSRef ref = refFor(path);
  (void)elements(GetKeywordsFromXAttr(ref));
  (void)elements(GetKeywordsForFile(ref));
  EXPECT_TRUE(HasKeyword(ref, CFSTR("Beach")));
  EXPECT_TRUE(IsFavorite(ref) == false);
  EXPECT_EQ(QZCopyKeywordValue(path.c_str(), nullptr, nullptr, nullptr), kQZKeywordValueText);
  EXPECT_EQ(modeOf(tableFolder()), 0U);
}

}  // namespace
}  // namespace qz::test

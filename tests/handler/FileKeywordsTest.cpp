// Tagging files by path through the staged kit: the results of add and
// remove on every path (a refusal for want of permission while running as
// root, a read-only file system, a value the kit will not touch), the
// attribute rewrite, and the queries.
#include "HandlerTestSupport.h"
#include "foundation/ItemLock.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qz::handlertest {
namespace {

using qz::test::rawXattr;
using qz::test::setRawXattr;

// Linux lets ordinary users set attributes in the "user." namespace under the file's normal
// permission bits, which is what the permission tests below rely on.
constexpr char kKeywords[] = "user.QZKeywords";

// The fixture's HandlerProcess member is constructed before SetUp runs, so the staged kit is in
// place when SetUp asks for the shared instance. That instance is created once per process, and
// staging the kit later would be too late for it.
class HandlerFiles : public ::testing::Test {
protected:
  void SetUp() override {
    handler = QZKeywordHandler::sharedKeywordMarker();
    ASSERT_NE(handler, nullptr);
    // Without a bound kit every add and remove is refused, and the tests that expect a refusal
    // would pass for the wrong reason.
    ASSERT_NE(QZKeywordHandlerTestAccess::pointers(*handler)[0], nullptr) << "the kit is not bound";
    QZ_REQUIRE_USER_XATTRS(dir().path());
    // Several tests act as an unprivileged user. That user must be able to pass through the
    // folder, or the EACCES would come from the folder and not from the file under test.
    ASSERT_EQ(::chmod(dir().path().c_str(), 0755), 0);
  }
  qz::test::TempDir &dir() { return process.scratch(); }
  // nullopt leaves the attribute off altogether, which is a different state from an attribute with
  // an empty value.
  std::string file(const std::string &name, const std::optional<std::string> &value) {
    const std::string path = dir().makeFile(name, "image");
    if (value) {
      setRawXattr(path, kKeywords, *value);
    }
    return path;
  }
  static struct stat statOf(const std::string &path) {
    // lstat reports a symbolic link itself and not its target, which the link test depends on. On
    // failure the test is marked failed and the zeroed struct is returned.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  HandlerProcess process{Kit::Staged};
  QZKeywordHandler *handler = nullptr;
};

// Compares down to the nanosecond, so a date put back with whole seconds or microseconds counts as
// changed.
bool sameTime(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

enum class Op { Add, Remove };
// Missing passes a real path string with no file behind it, while AbsentPath passes a null string.
enum class Where { File, Missing, AbsentPath };

struct Case {
  const char *name;
  Op op;
  std::optional<std::string> before;  // the stored value; nullopt: none
  const char *keyword;                // null: absent
  Where where;
  bool result;
  std::optional<std::string> after;
};

TEST_F(HandlerFiles, AddAndRemoveAnswerByWhatTheFileCarriesAfterwards) {
  // The result tells whether the file ends up as asked, not whether anything was written. Adding
  // "BEACH" to "beach;" answers true and keeps the old spelling, and removing "Sun" from "Beach;"
  // answers true with no change. Removing the last keyword takes the whole attribute away, so
  // nullopt is expected there and not an empty value.
  const Case cases[] = {
      {"add a new keyword", Op::Add, "Favorite;", "Beach", Where::File, true, "Favorite;Beach;"},
      {"add to a file without keywords", Op::Add, std::nullopt, "Beach", Where::File, true,
       "Beach;"},
      {"add one already there in other case", Op::Add, "beach;", "BEACH", Where::File, true,
       "beach;"},
      {"add with no keyword", Op::Add, "Sun;", nullptr, Where::File, false, "Sun;"},
      {"add at a path where nothing is", Op::Add, std::nullopt, "Beach", Where::Missing, false,
       std::nullopt},
      {"add with no path", Op::Add, std::nullopt, "Beach", Where::AbsentPath, false, std::nullopt},
      {"add beside a value that is not UTF-8 (kit status 255)", Op::Add, "\xff;", "Beach",
       Where::File, false, "\xff;"},
      {"remove one of two", Op::Remove, "Beach;Sun;", "sun", Where::File, true, "Beach;"},
      {"remove the last keyword", Op::Remove, "Beach;", "Beach", Where::File, true, std::nullopt},
      {"remove one not there", Op::Remove, "Beach;", "Sun", Where::File, true, "Beach;"},
      {"remove from a file without keywords", Op::Remove, std::nullopt, "Sun", Where::File, true,
       std::nullopt},
      {"remove with no keyword", Op::Remove, "Sun;", nullptr, Where::File, false, "Sun;"},
      {"remove at a path where nothing is", Op::Remove, std::nullopt, "Sun", Where::Missing, false,
       std::nullopt},
      {"remove with no path", Op::Remove, std::nullopt, "Sun", Where::AbsentPath, false,
       std::nullopt},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a file name of its own, so no value carries over from one case
    // to the next. The path is built for the cases without a file too, to check that the call did
    // not create one.
    const std::string path = dir() / ("photo" + std::to_string(n++) + ".jpg");
    if (c.where == Where::File) {
      file(std::filesystem::path(path).filename(), c.before);
    }
    struct stat before {};
    if (c.where == Where::File) {
      before = statOf(path);
    }
    const auto keyword = c.keyword != nullptr ? str(c.keyword) : nullptr;
    const auto pathString = c.where == Where::AbsentPath ? nullptr : str(path);
    const bool result = c.op == Op::Add
                            ? handler->addKeyword_toFile(keyword.get(), pathString.get())
                            : handler->removeKeyword_fromFile(keyword.get(), pathString.get());
    EXPECT_EQ(result, c.result);
    // With no file there is no attribute or stat to compare, so these cases end here.
    if (c.where != Where::File) {
      EXPECT_FALSE(std::filesystem::exists(path)) << "a file was made";
      continue;
    }
    EXPECT_EQ(rawXattr(path, kKeywords), c.after);
    EXPECT_EQ(rawXattr(path, "user.qztempkey"), std::nullopt) << "probe left behind";
    const struct stat after = statOf(path);
    EXPECT_TRUE(sameTime(after.st_mtim, before.st_mtim));
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST_F(HandlerFiles, AttributeRewriteKeepsTypePermissionsOwnerGroupAndModificationDate) {
  const std::string photo = file("photo.jpg", "Favorite;");
  const std::string folder = dir().makeDir("album");
  const bool root = ::geteuid() == 0;
  for (const std::string &path : {photo, folder}) {
    SCOPED_TRACE(path);
    // The modes differ from what a newly made file or folder usually gets, and the folder also has
    // setgid, so a rewrite that falls back to defaults shows up.
    ASSERT_EQ(::chmod(path.c_str(), path == folder ? 02751 : 0640), 0);
    if (root) {
      // With an owner other than the running process, a rewrite that left the item to root would
      // be seen. Only root can give a file away.
      ASSERT_EQ(::lchown(path.c_str(), qz::test::unprivilegedUid(), qz::test::unprivilegedGid()),
                0);
    }
    // The modification date lies in the past and uses all nine digits of nanoseconds. Had it been
    // put back with microseconds only, .987654321 would read .987654000 and fail the comparison.
    const timespec times[2] = {{1000000000, 123456789}, {1234567890, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    // Read after the mode, owner and dates are set, so side effects of those calls are part of the
    // starting state and are not blamed on tagging.
    const struct stat before = statOf(path);

    ASSERT_TRUE(handler->addKeyword_toFile(str("Beach").get(), str(path).get()));
    EXPECT_EQ(rawXattr(path, kKeywords), path == photo ? "Favorite;Beach;" : "Beach;");
    struct stat after = statOf(path);
    EXPECT_EQ(after.st_mode, before.st_mode);  // type and permission bits, setgid included
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_TRUE(sameTime(after.st_mtim, before.st_mtim));

    // The folder had no keywords at first, so this removal takes its attribute away completely,
    // while the photo keeps "Favorite;". Both ways of writing must preserve the metadata.
    ASSERT_TRUE(handler->removeKeyword_fromFile(str("Beach").get(), str(path).get()));
    after = statOf(path);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_TRUE(sameTime(after.st_mtim, before.st_mtim));
  }
}

TEST_F(HandlerFiles, AttributeRewriteDoesNotFollowAFinalSymbolicLink) {
  // The kit's write reaches the file the link leads to; the rewrite reads
  // and writes the link's own attributes. Followed, it would give the target
  // the link's mode (0777) and modification date.
  const std::string target = file("target.jpg", std::nullopt);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // The target and the link get four different times between them, so a date copied from one to
  // the other, or from the wrong field, cannot match by chance.
  const timespec targetTimes[2] = {{1000000000, 5}, {1100000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), targetTimes, 0), 0);
  const std::string link = dir() / "link.jpg";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const timespec linkTimes[2] = {{1200000000, 11}, {1300000000, 13}};
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);
  const struct stat targetBefore = statOf(target);
  const struct stat linkBefore = statOf(link);

  const bool added = handler->addKeyword_toFile(str("Beach").get(), str(link).get());
  const struct stat targetAfter = statOf(target);
  const struct stat linkAfter = statOf(link);
  // Does not settle whether an add through a link succeeds. It only requires the answer to agree
  // with what the target carries afterwards.
  EXPECT_EQ(added, rawXattr(target, kKeywords) == "Beach;");
  EXPECT_EQ(targetAfter.st_mode, targetBefore.st_mode);
  EXPECT_TRUE(sameTime(targetAfter.st_mtim, targetBefore.st_mtim));
  EXPECT_TRUE(S_ISLNK(linkAfter.st_mode));
  EXPECT_TRUE(sameTime(linkAfter.st_mtim, linkBefore.st_mtim));
}

TEST_F(HandlerFiles, RefusalForWantOfPermissionAnswersFalseAndLeavesTheFile) {
  // As root the child drops to an unprivileged user, for whom the root-owned
  // file is readable and not writable; otherwise the file is made read-only.
  const std::string path = file("photo.jpg", "Beach;");
  ASSERT_EQ(::chmod(path.c_str(), ::geteuid() == 0 ? 0644 : 0444), 0);
  const struct stat before = statOf(path);
  const int rc = qz::test::runUnprivileged([&] {
    // Failed expectations inside a child process would not reach the parent's test result, so the
    // child counts them and hands the number back as its result.
    int failures = 0;
    if (handler->addKeyword_toFile(str("Sun").get(), str(path).get())) {
      ++failures;
    }
    if (handler->removeKeyword_fromFile(str("Beach").get(), str(path).get())) {
      ++failures;
    }
    // Those already settled need no write, and are no refusal.
    if (!handler->addKeyword_toFile(str("beach").get(), str(path).get()) ||
        !handler->removeKeyword_fromFile(str("Sun").get(), str(path).get())) {
      ++failures;
    }
    return failures;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rawXattr(path, kKeywords), "Beach;");
  EXPECT_TRUE(sameTime(statOf(path).st_mtim, before.st_mtim));
}

TEST_F(HandlerFiles, ReadOnlyFileSystemAnswersFalse) {
  const std::string path = file("photo.jpg", "Beach;");
  // The order of the mount calls matters. Propagation is made private first, so nothing spreads to
  // the outer namespace. The folder is then bound onto itself to become a mount of its own, and
  // only a remount can make that read-only, because the kernel ignores the read-only flag on the
  // first bind.
  const int rc = qz::test::runInChild(
      [&] {
        // A private mount namespace: the read-only view ends with the child.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir().path().c_str(), dir().path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir().path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                    nullptr) != 0) {
          // Stands apart from the failure count, which can reach 3 at most, so the parent can tell
          // a machine that refuses the mounts from a handler that misbehaved.
          return 77;
        }
        int failures = 0;
        if (handler->addKeyword_toFile(str("Sun").get(), str(path).get())) {
          ++failures;
        }
        if (handler->removeKeyword_fromFile(str("Beach").get(), str(path).get())) {
          ++failures;
        }
        // Reading still works.
        if (!handler->file_hasKeyword(str(path).get(), str("Beach").get())) {
          ++failures;
        }
        return failures;
      },
      false);
  if (rc == 77) {
    GTEST_SKIP() << "this machine allows no private read-only mount";
  }
  EXPECT_EQ(rc, 0);
  // Read in the parent, whose view of the folder was never read-only.
  EXPECT_EQ(rawXattr(path, kKeywords), "Beach;");
}

TEST_F(HandlerFiles, AddUnlessCarriedAsksTheCallersTestOfTheSameReading) {
  // The caller's test finds "beach" in any stored form whose letters, lower
  // cased and without the combining acute, are "beach" (a wider rule than
  // the kit's letter case); what it was shown is kept.
  struct Seen {
    // Records each list the test was shown, and separately whether it was called with null.
    // Together they give the number of times it was asked.
    std::vector<std::vector<std::string>> readings;
    bool nullReading = false;
  };
  // Captures nothing, so it converts to a plain function pointer; its state travels through the
  // context argument.
  const auto carries = [](CFArrayRef keywords, void *context) {
    auto &seen = *static_cast<Seen *>(context);
    if (keywords == nullptr) {
      seen.nullReading = true;
      return false;
    }
    seen.readings.push_back(texts(keywords));
    for (const auto &k : seen.readings.back()) {
      std::string plain;
      // Works on UTF-8 bytes. In "Bea", CC 81, "ch" the pair is met at index 3; the extra
      // increment and the loop's own step over both bytes, which leaves "beach".
      for (size_t i = 0; i < k.size(); ++i) {
        if (k.compare(i, 2, "\xCC\x81") == 0) {
          ++i;
          continue;
        }
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // and bytes above 0x7F are negative where char is signed.
        plain += static_cast<char>(std::tolower(static_cast<unsigned char>(k[i])));
      }
      if (plain == "beach") {
        return true;
      }
    }
    return false;
  };
  struct CarriedCase {
    const char *name;
    std::optional<std::string> before;
    const char *keyword;
    bool result;
    // Separate from the result: true with written false means the file carried the keyword already
    // and was left alone.
    bool written;
    std::optional<std::string> after;
    bool nullReading;
  };
  // The literals are split after \x81 because a hex escape takes in every hex digit that follows,
  // and the "c" of "ch" is one. In the "SUN;" case the caller's test says no, since it only looks
  // for "beach", and the handler's own comparison without letter case settles it.
  for (const auto &c : std::vector<CarriedCase>{
           {"not carried", "Sun;", "Beach", true, true, "Sun;Beach;", false},
           {"no value", std::nullopt, "Beach", true, true, "Beach;", true},
           {"found by the caller's test",
            "Sun;Bea\xCC\x81"
            "ch;",
            "Beach", true, false,
            "Sun;Bea\xCC\x81"
            "ch;",
            false},
           {"found by letter case alone", "SUN;", "sun", true, false, "SUN;", false},
           {"a value that is not UTF-8", "Sun;\xFF;", "Beach", false, false, "Sun;\xFF;", true},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = file(std::string(c.name) + ".jpg", c.before);
    Seen seen;
    // Starts as the opposite of what is expected, so a call that never sets the flag fails the
    // check.
    bool written = !c.written;
    EXPECT_EQ(handler->addKeyword_toFile_unlessCarried(str(c.keyword).get(), str(path).get(),
                                                       carries, &seen, &written),
              c.result);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(rawXattr(path, kKeywords), c.after);
    EXPECT_EQ(rawXattr(path, "user.qztempkey"), std::nullopt) << "probe left behind";
    // Asked once, of the stored value as the kit splits it.
    EXPECT_EQ(seen.readings.size() + (seen.nullReading ? 1 : 0), 1u);
    if (!seen.readings.empty() && c.before) {
      // The split keeps the empty piece after the final separator: "Sun;" has one semicolon and
      // gives two entries, "Sun" and "".
      EXPECT_EQ(seen.readings.front().size(),
                static_cast<size_t>(std::count(c.before->begin(), c.before->end(), ';') + 1));
    }
    EXPECT_EQ(seen.nullReading, c.nullReading);
  }
  // Starts true, so the failing call below has to clear it.
  bool written = true;
  const auto never = [](CFArrayRef, void *) { return false; };
  EXPECT_FALSE(handler->addKeyword_toFile_unlessCarried(
      str("Beach").get(), str(dir() / "missing.jpg").get(), never, nullptr, &written));
  EXPECT_FALSE(written);
  // A null test is refused even though the file exists and carries nothing, and the flag pointer
  // may be null as well.
  EXPECT_FALSE(handler->addKeyword_toFile_unlessCarried(
      str("Beach").get(), str(file("untested.jpg", std::nullopt)).get(), nullptr, nullptr,
      nullptr));
  EXPECT_EQ(rawXattr(dir() / "untested.jpg", kKeywords), std::nullopt);
}

TEST_F(HandlerFiles, KeywordsForFileGivesTheKitsArrayUnfiltered) {
  // The empty last entry comes from the closing separator and is passed on as it is, so callers
  // have to expect it. A value without that separator, as in the next check, gives no such entry.
  EXPECT_EQ(texts(handler->keywordsForFile(str(file("a.jpg", "Beach;Sun;")).get()).get()),
            (std::vector<std::string>{"Beach", "Sun", ""}));
  EXPECT_EQ(texts(handler->keywordsForFile(str(file("b.jpg", "Beach")).get()).get()),
            (std::vector<std::string>{"Beach"}));
  // A file without the attribute gives a null array and not an empty one, the same answer as for a
  // missing file or a null path.
  EXPECT_FALSE(handler->keywordsForFile(str(file("c.jpg", std::nullopt)).get()));
  EXPECT_FALSE(handler->keywordsForFile(str(dir() / "missing.jpg").get()));
  EXPECT_FALSE(handler->keywordsForFile(nullptr));
}

TEST_F(HandlerFiles, FileHasKeywordIgnoresCaseAndNeedsAFileAndAKeyword) {
  const std::string path = file("photo.jpg", "Beach;Sun;");
  EXPECT_TRUE(handler->file_hasKeyword(str(path).get(), str("beach").get()));
  EXPECT_TRUE(handler->file_hasKeyword(str(path).get(), str("SUN").get()));
  // Whole entries are compared, so the beginning of a stored keyword does not match.
  EXPECT_FALSE(handler->file_hasKeyword(str(path).get(), str("Bea").get()));
  EXPECT_FALSE(handler->file_hasKeyword(str(path).get(), nullptr));
  EXPECT_FALSE(handler->file_hasKeyword(nullptr, str("Beach").get()));
  EXPECT_FALSE(handler->file_hasKeyword(str(dir() / "missing.jpg").get(), str("Beach").get()));
}

// Here letter case counts, unlike in file_hasKeyword: "favorites;" holds the keyword for that
// query but does not make the file a favourite.
TEST_F(HandlerFiles, FavoritesIsTheExactPluralKeyword) {
  const struct {
    std::optional<std::string> value;
    bool favorite;
  } files[] = {
      {"Favorites;", true},  {"Beach;Favorites;", true}, {"Favorite;", false},
      {"favorites;", false}, {"FAVORITES;", false},      {std::nullopt, false},
  };
  int n = 0;
  for (const auto &f : files) {
    SCOPED_TRACE(f.value.value_or("<none>"));
    EXPECT_EQ(handler->isFavorite(str(file("f" + std::to_string(n++), f.value)).get()), f.favorite);
  }
  EXPECT_FALSE(handler->isFavorite(nullptr));
  EXPECT_FALSE(handler->isFavorite(str(dir() / "missing.jpg").get()));

  const struct {
    const char *keyword;
    bool favorite;
  } keywords[] = {{"Favorites", true},
                  {"favorites", false},
                  {"Favorite", false},
                  {"Favorites ", false},
                  {nullptr, false}};
  for (const auto &k : keywords) {
    const auto keyword = k.keyword != nullptr ? str(k.keyword) : nullptr;
    EXPECT_EQ(handler->isKeywordFavorite(keyword.get()), k.favorite)
        << (k.keyword ? k.keyword : "<absent>");
  }
  // A file marked through the kit's own favourite entry point carries
  // "Favorite", which is no favourite here.
  const std::string marked = file("marked.jpg", std::nullopt);
  ASSERT_TRUE(handler->addKeyword_toFile(str("Favorite").get(), str(marked).get()));
  EXPECT_FALSE(handler->isFavorite(str(marked).get()));
}

// Writers that line up behind a held lock: each must find the keyword the
// first one stored. The lock of the kit's writes is held for a moment (and,
// for the earlier kit, an flock on the file too).
TEST_F(HandlerFiles, SameKeywordAddedAtOnceIsStoredOnce) {
  constexpr int kWriters = 16;
  const std::string path = file("photo.jpg", std::nullopt);
  // start gets the descriptor of the flock, which a forked writer closes
  // (sharing it, the writer would hold the flock itself).
  const auto hold = [&](const std::function<void(int)> &start) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A fatal assertion leaves only this lambda and not the test. In that case start never runs,
    // and the checks on the stored value further down report the failure.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto lock = qz::ItemLock::path(path.c_str());
    ASSERT_TRUE(lock.held()) << strerror(errno);
    start(fd);
    // Gives the writers time to start and queue up behind the lock. It only makes the collision
    // likely; the expected value must hold for any timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.unlock();
    ::close(fd);
  };

  std::vector<pid_t> children;
  // The first round uses processes, the second threads, because a lock that keeps processes apart
  // does not by itself keep apart threads of one process.
  hold([&](int flocked) {
    for (int i = 0; i < kWriters; ++i) {
      const pid_t pid = ::fork();
      // The child leaves through _exit, so it does not run the parent's cleanup, such as the
      // fixture's teardown, on its own copy.
      if (pid == 0) {
        ::close(flocked);
        ::_exit(handler->addKeyword_toFile(str("Same").get(), str(path).get()) ? 0 : 1);
      }
      children.push_back(pid);
    }
  });
  // Every child is waited for before the attribute is read, so no write can still be under way.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(rawXattr(path, kKeywords), "Same;");

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  hold([&](int) {
    for (int i = 0; i < kWriters; ++i) {
      // The threads hold references to locals of this test, which is sound because all of them are
      // joined before those locals go away.
      threads.emplace_back([&] {
        failures += handler->addKeyword_toFile(str("Other").get(), str(path).get()) ? 0 : 1;
      });
    }
  });
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, 0);
  // Sixteen writers leave a single "Other", and "Same" from the first round is still there, so no
  // writer replaced the value from an outdated reading.
  EXPECT_EQ(rawXattr(path, kKeywords), "Same;Other;");

  EXPECT_TRUE(handler->removeKeyword_fromFile(str("same").get(), str(path).get()));
  EXPECT_FALSE(handler->file_hasKeyword(str(path).get(), str("Same").get()));
  EXPECT_EQ(rawXattr(path, kKeywords), "Other;");
}

// Removal answers by what the file carries afterwards, also where another
// program stored the keyword more than once.
TEST_F(HandlerFiles, RemoveTakesOutEveryOccurrence) {
  // Three spellings of the keyword with another one between them: the removal has to go on past
  // the first match, ignore letter case and keep "Beach".
  const std::string path = file("photo.jpg", "Same;Beach;SAME;same;");
  EXPECT_TRUE(handler->removeKeyword_fromFile(str("Same").get(), str(path).get()));
  EXPECT_FALSE(handler->file_hasKeyword(str(path).get(), str("Same").get()));
  EXPECT_EQ(rawXattr(path, kKeywords), "Beach;");
}

// Not finding the keyword in a value that cannot be read as keywords does
// not mean the file is without it.
TEST_F(HandlerFiles, RemoveFromAValueThatDoesNotReadAnswersFalse) {
  // The byte FF cannot occur in UTF-8, so the value as a whole does not decode, though "Good"
  // looks readable in it. The literal is split because "B" would otherwise be read as part of the
  // hex escape.
  const std::string bad = file("bad.jpg", "Good;\xff"
                                          "Bad;");
  errno = 0;
  EXPECT_FALSE(handler->removeKeyword_fromFile(str("Good").get(), str(bad).get()));
  // EILSEQ sets an undecodable value apart from a keyword that is simply not there, which answers
  // true.
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(rawXattr(bad, kKeywords), "Good;\xff"
                                      "Bad;");
  // Adding beside it still leaves it alone.
  EXPECT_FALSE(handler->addKeyword_toFile(str("Sun").get(), str(bad).get()));
  EXPECT_EQ(rawXattr(bad, kKeywords), "Good;\xff"
                                      "Bad;");

  const std::string locked = file("locked.jpg", "Good;");
  // Mode 0000 denies even reading. Root is not bound by the permission bits, so the attempt is
  // made as an unprivileged user.
  ASSERT_EQ(::chmod(locked.c_str(), 0000), 0);
  const int rc = qz::test::runUnprivileged([&] {
    errno = 0;
    if (handler->removeKeyword_fromFile(str("Good").get(), str(locked).get())) {
      return 1;
    }
    return errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(rc, 0) << "1: answered true, 2: another errno";
  EXPECT_EQ(rawXattr(locked, kKeywords), "Good;");
}

TEST_F(HandlerFiles, LockHeldElsewhereAnswersFalseWithNothingWritten) {
  const std::string path = file("photo.jpg", "Beach;");
  // Shortens the wait for the lock to 200 milliseconds, so the two refused calls below return
  // soon. It is set before the fork and taken back at the end of the test.
  ASSERT_EQ(::setenv("QZ_ITEM_LOCK_TIMEOUT_MS", "200", 1), 0);
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The lock is held by a separate process. One pipe reports that the lock is taken, the other
  // tells the holder to finish. The holder closes its own copy of the release pipe's write end,
  // since otherwise its read would never see the end of the stream.
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(release[1]);
    const char took = ::QZItemLockPath(path.c_str()) >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &took, 1);
    // Nothing is ever sent here: the read returns when the parent closes its write end. The lock
    // then goes with the exiting process.
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  char took = 0;
  // Blocks until the holder has tried to take the lock, so the calls below cannot run ahead of it.
  ASSERT_EQ(::read(ready[0], &took, 1), 1);
  EXPECT_EQ(took, 'y');
  errno = 0;
  EXPECT_FALSE(handler->addKeyword_toFile(str("Sun").get(), str(path).get()));
  EXPECT_EQ(errno, EBUSY);
  errno = 0;
  EXPECT_FALSE(handler->removeKeyword_fromFile(str("Beach").get(), str(path).get()));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(rawXattr(path, kKeywords), "Beach;");
  EXPECT_TRUE(handler->file_hasKeyword(str(path).get(), str("Beach").get()));  // reads take none
  ::close(release[1]);
  // The holder must be gone before the next add, which would otherwise race with the release of
  // the lock.
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(handler->addKeyword_toFile(str("Sun").get(), str(path).get()));
  EXPECT_EQ(rawXattr(path, kKeywords), "Beach;Sun;");
  ::unsetenv("QZ_ITEM_LOCK_TIMEOUT_MS");
}

// What getcap and getfacl print for the file, read independently.
std::string capabilitiesAndAcl(const std::string &path) {
  // A file without capabilities makes getcap print nothing. For getfacl, -c leaves out the header
  // and -n prints numeric ids, so the joined text can be compared directly before and after
  // tagging.
  const auto caps = qz::test::runCommand({"getcap", path});
  const auto acl = qz::test::runCommand({"getfacl", "-cn", path});
  EXPECT_EQ(caps.exitCode, 0) << "getcap (libcap2-bin) is needed: " << caps.err;
  EXPECT_EQ(acl.exitCode, 0) << "getfacl (acl) is needed: " << acl.err;
  return caps.out + "|" + acl.out;
}

// Tagging keeps capabilities, set-id bits and ACLs, by root and by the
// owner (who here is not in the file's group).
TEST_F(HandlerFiles, TaggingKeepsCapabilitiesSetIdBitsAndAcls) {
  const bool root = ::geteuid() == 0;
  const std::string uid = std::to_string(qz::test::unprivilegedUid());
  // Each case names the mode, whether a capability is set, and who does the tagging. The owner's
  // cases are the harder ones, because an ordinary owner cannot put back everything that root can.
  const struct {
    const char *name;
    mode_t mode;
    bool capability;
    bool byOwner;
  } cases[] = {
      {"capability, by root", 0755, true, false},
      {"setgid and ACL, by root", 02755, false, false},
      {"capability, setuid and setgid, by the owner", 06755, true, true},
      {"setgid and ACL, by the owner", 02775, false, true},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && (!c.byOwner || c.capability)) {
      continue;  // root's cases, and capabilities, need root
    }
    const std::string path = dir() / ("tool" + std::to_string(n++));
    // A copy of a real program gives a regular executable file to carry set-id bits and
    // capabilities.
    ASSERT_EQ(std::system(("cp /bin/true '" + path + "'").c_str()), 0);
    if (root && c.byOwner) {
      // Owned by the unprivileged user, in root's group, which it is not in.
      ASSERT_EQ(::chown(path.c_str(), qz::test::unprivilegedUid(), 0), 0);
    }
    // The setup order matters: changing the owner clears set-id bits and capabilities on an
    // executable, so chown comes first, then the mode, the ACL and at last the capability.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(qz::test::runCommand({"setfacl", "-m", "u:" + uid + ":rwx", path}).exitCode, 0)
        << "setfacl (acl) is needed";
    if (c.capability) {
      ASSERT_EQ(qz::test::runCommand({"setcap", "cap_net_raw+ep", path}).exitCode, 0)
          << "setcap (libcap2-bin) is needed";
    }
    const std::string extrasBefore = capabilitiesAndAcl(path);
    // Checks the setup itself, because two readings that both lack the capability would compare
    // equal at the end.
    ASSERT_EQ(extrasBefore.find("cap_net_raw") != std::string::npos, c.capability) << extrasBefore;
    const struct stat before = statOf(path);

    // Add, remove and add again cover creating the attribute, taking it away completely and
    // creating it anew. The && stops at the first failure, and a full run ends with "K;".
    const auto tag = [&] {
      return handler->addKeyword_toFile(str("K").get(), str(path).get()) &&
             handler->removeKeyword_fromFile(str("K").get(), str(path).get()) &&
             handler->addKeyword_toFile(str("K").get(), str(path).get());
    };
    // Only root has to change user to act as the owner. In an unprivileged run the process made
    // the file and owns it already.
    if (c.byOwner && root) {
      EXPECT_EQ(qz::test::runUnprivileged([&] { return tag() ? 0 : 1; }), 0);
    } else {
      EXPECT_TRUE(tag());
    }
    EXPECT_EQ(rawXattr(path, kKeywords), "K;");
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(capabilitiesAndAcl(path), extrasBefore);
  }
}

}  // namespace
}  // namespace qz::handlertest

namespace qz::handlertest {
namespace {

// errno after each per-file operation: 0 on success whatever it held
// before, the refusal's EACCES, EINVAL and ENOENT for what is missing.
TEST_F(HandlerFiles, ErrnoTellsTheOutcomeOfEachOperation) {
  const std::string path = file("photo.jpg", "Beach;");
  const auto p = str(path);
  const auto missing = str(dir().path() + "/missing.jpg");
  const auto never = [](CFArrayRef, void *) { return false; };
  // The cases run in order on one file and build on each other. "Sun" is added and then found as
  // "SUN"; "Sky" is added, removed and then no longer there, so the later queries see
  // "Beach;Sun;". Reordering the rows changes what they test.
  const struct {
    const char *name;
    std::function<bool()> call;
    bool result;
    int error;
  } cases[] = {
      {"add", [&] { return handler->addKeyword_toFile(str("Sun").get(), p.get()); }, true, 0},
      {"add, already carried",
       [&] { return handler->addKeyword_toFile(str("SUN").get(), p.get()); }, true, 0},
      {"add unless carried",
       [&] {
         return handler->addKeyword_toFile_unlessCarried(str("Sky").get(), p.get(), never, nullptr,
                                                         nullptr);
       },
       true, 0},
      {"remove", [&] { return handler->removeKeyword_fromFile(str("Sky").get(), p.get()); }, true,
       0},
      {"remove, not carried",
       [&] { return handler->removeKeyword_fromFile(str("Sky").get(), p.get()); }, true, 0},
      {"has", [&] { return handler->file_hasKeyword(p.get(), str("beach").get()); }, true, 0},
      {"has not", [&] { return handler->file_hasKeyword(p.get(), str("Sky").get()); }, false, 0},
      {"keywords", [&] { return static_cast<bool>(handler->keywordsForFile(p.get())); }, true, 0},
      {"add, absent keyword", [&] { return handler->addKeyword_toFile(nullptr, p.get()); }, false,
       EINVAL},
      {"add, absent path", [&] { return handler->addKeyword_toFile(str("Sun").get(), nullptr); },
       false, EINVAL},
      {"add, nothing at the path",
       [&] { return handler->addKeyword_toFile(str("Sun").get(), missing.get()); }, false, ENOENT},
      {"remove, nothing at the path",
       [&] { return handler->removeKeyword_fromFile(str("Sun").get(), missing.get()); }, false,
       ENOENT},
      {"keywords, nothing at the path",
       [&] { return static_cast<bool>(handler->keywordsForFile(missing.get())); }, false, ENOENT},
  };
  for (const auto &c : cases) {
    // None of the cases expects this value, so an operation that leaves errno alone fails, also
    // when it succeeds. For "has not" the 0 is what tells a plain no from a query that failed.
    errno = EXDEV;  // from before: never left standing
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(errno, c.error) << c.name << ": " << strerror(errno);
  }
  EXPECT_EQ(rawXattr(path, kKeywords), "Beach;Sun;");
}

TEST_F(HandlerFiles, ARefusalTellsEACCES) {
  const std::string path = file("photo.jpg", "Beach;");
  // When run as root the file stays root's, so the child can read the stored value and is stopped
  // only when it tries to write.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const int rc = qz::test::runUnprivileged([&] {
    errno = 0;
    if (handler->addKeyword_toFile(str("Sun").get(), str(path).get())) {
      return 1;
    }
    return errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(rc, 0) << "1: answered true, 2: another errno";
  EXPECT_EQ(rawXattr(path, kKeywords), "Beach;");
}

TEST_F(HandlerFiles, AKeywordHoldingTheSeparatorIsStoredUnchangedAndReadsAsTwo) {
  const std::string path = file("photo.jpg", std::nullopt);
  // The check is advice to callers and is not enforced by the add, which stores "x;y" as given.
  EXPECT_FALSE(QZKeywordHandler::isKeywordStorable(str("x;y").get()));
  EXPECT_TRUE(QZKeywordHandler::isKeywordStorable(str("x y").get()));
  EXPECT_TRUE(handler->addKeyword_toFile(str("x;y").get(), str(path).get()));
  EXPECT_EQ(rawXattr(path, kKeywords), "x;y;");
  EXPECT_EQ(texts(handler->keywordsForFile(str(path).get()).get()),
            (std::vector<std::string>{"x", "y", ""}));
  // Never found as one: nothing removed.
  EXPECT_TRUE(handler->removeKeyword_fromFile(str("x;y").get(), str(path).get()));
  EXPECT_EQ(rawXattr(path, kKeywords), "x;y;");
}

}  // namespace
}  // namespace qz::handlertest

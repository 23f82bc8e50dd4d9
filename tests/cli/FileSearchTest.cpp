// The search entry point against real folders and real extended attributes.

#include "kit/FileSearch.h"

#include "TestSupport.h"
#include "corefoundation/CFRef.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using qz::test::TempDir;

// Runs the keyword search on real temporary folders whose items carry the extended attribute named
// here. The simple cases go through find, which wraps the array-returning call and yields plain
// strings. The others call the walk functions directly with C callbacks that write into a
// Recorder, a map or a FilterLog through the context pointer. ATaggedTree builds a larger tree
// and, alongside it, the set of paths that a search for "beach" must give. Results from
// multi-threaded walks are sorted or compared as sets, so those tests assume no order of delivery.
constexpr const char *kAttribute = "user.QZKeywords";

// Turns a null result into an empty vector, so callers can't tell null from an empty array; the
// count check inside covers that difference. The strings are copied out before the adopted array
// is released on return.
std::vector<std::string> find(const std::vector<std::string> &folders, const std::string &keyword) {
  auto array = qz::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const auto &folder : folders) {
    // The array's callbacks retain the string, so it outlives the temporary that made it.
    CFArrayAppendValue(array.get(), qz::makeString(folder).get());
  }
  const auto found = qz::adopt(GetFilesWithKeyword(array.get(), qz::makeString(keyword).get()));
  std::vector<std::string> out;
  if (found) {
    EXPECT_GT(CFArrayGetCount(found.get()), 0) << "an empty result is given as null";
    for (CFIndex i = 0; i < CFArrayGetCount(found.get()); ++i) {
      out.push_back(qz::toUTF8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(found.get(), i))));
    }
  }
  return out;
}

// Each case gets its own file, and that file is passed in place of a folder, so the result holds
// either that one path or nothing.
TEST(AFileSearch, MatchesWholeKeywordsIgnoringCaseAsHasKeywordDoes) {
  TempDir dir("search");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  // The value is split at semicolons and an element must match as a whole: "Bea" doesn't match
  // "Beach;", while "Sun" matches even without a closing separator. One invalid byte rejects the
  // whole value, including its intact "Beach" element. The "Stra\xC3\x9F" literal is broken before
  // "e;" because a hex escape takes in every hex digit that follows, and e is one.
  struct Case {
    const char *name;
    std::string value;
    const char *keyword;
    bool found;
  } cases[] = {
      {"exact", "Beach;Sun;", "Beach", true},
      {"other case", "Beach;Sun;", "bEACH", true},
      {"last element", "Beach;Sun;", "sun", true},
      {"part of a keyword", "Beach;", "Bea", false},
      {"keyword inside another", "Beaches;", "Beach", false},
      {"no final separator", "Beach;Sun", "Sun", true},
      {"non-ASCII case", "\xC3\x89t\xC3\xA9;", "\xC3\xA9T\xC3\x89", true},  // Été / éTÉ
      {"full case folding",
       "Stra\xC3\x9F"
       "e;",
       "STRASSE", true},  // Straße
      {"ASCII keyword in a non-ASCII value", "Caf\xC3\xA9;Sun;", "SUN", true},
      {"kelvin sign folds to k", "\xE2\x84\xAAilo;", "kilo", true},  // U+212A
      {"not UTF-8", "Beach;\xFF;", "Beach", false},
      {"empty value", "", "Beach", false},
      {"keyword with a space", "Summer 2024;", "summer 2024", true},
  };
  int index = 0;
  for (const auto &c : cases) {
    const std::string file = dir.makeFile("f" + std::to_string(index++));
    qz::test::setRawXattr(file, kAttribute, c.value);
    SCOPED_TRACE(c.name);
    const auto found = find({file}, c.keyword);
    EXPECT_EQ(found.size(), c.found ? 1u : 0u);
  }
}

// A tree with tagged and untagged files at several depths, a folder too
// full for one batch, a tagged folder, and links that must not be followed.
class ATaggedTree : public ::testing::Test {
protected:
  // Runs anew for each test, as each gets its own fixture and tree. The tree has 1260 files and
  // folders: the root, 43 items for each of six d folders, and big with its 1000 files. Of these,
  // 229 carry the keyword: the root, 6 × 14 files in the d folders, 143 in big, and the folder d2.
  // Tests that compare with expected_ rely on every matching item being inserted here.
  void SetUp() override {
    QZ_REQUIRE_USER_XATTRS(root_.path());
    tree_ = root_.makeDir("tree");
    expected_.insert(tag(tree_, "Beach;"));  // the folder searched carries it too
    for (int d = 0; d < 6; ++d) {
      std::string folder = tree_ + "/d" + std::to_string(d);
      std::filesystem::create_directories(folder + "/deeper/still");
      for (int f = 0; f < 40; ++f) {
        // Odd numbers go two levels down and even ones stay at the top: p1 lands in deeper/still,
        // p2 directly in the d folder.
        const std::string file = folder + (f % 2 ? "/deeper/still" : "") + "/p" + std::to_string(f);
        writeFile(file);
        // The remainder by 3 picks the kind: 0 matches, 1 is a near miss that must not match, and
        // 2 stays untagged. So p3 holds "Sun;BEACH;", p1 holds "Beaches;Sun;" and p2 has no
        // attribute.
        if (f % 3 == 0) {
          expected_.insert(tag(file, f % 2 ? "Sun;BEACH;" : "Beach;"));
        } else if (f % 3 == 1) {
          tag(file, "Beaches;Sun;");
        }
      }
    }
    const std::string big = tree_ + "/big";
    std::filesystem::create_directories(big);
    for (int f = 0; f < 1000; ++f) {
      const std::string file = big + "/img" + std::to_string(f);
      writeFile(file);
      if (f % 7 == 0) {
        expected_.insert(tag(file, "Beach;"));
      }
    }
    expected_.insert(tag(tree_ + "/d2", "beach;"));
    // A link to a tagged folder outside the tree, and a link loop.
    outside_ = root_.makeDir("outside");
    // Deliberately not added to expected_: it can be reached from the tree only through the link,
    // so finding it there means a link was followed.
    tag(root_.makeFile("outside/x"), "Beach;");
    std::filesystem::create_directory_symlink(outside_, tree_ + "/link");
    std::filesystem::create_directory_symlink(tree_, tree_ + "/d1/loop");
  }

  // Returns void because ASSERT_GE needs that. A failure leaves only this function, and the
  // caller's loop goes on.
  static void writeFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
  // Returns the path so that tagging and recording the expected item fit in one expression.
  static std::string tag(const std::string &path, const std::string &value) {
    qz::test::setRawXattr(path, kAttribute, value);
    return path;
  }

  TempDir root_{"search-tree"};
  std::string tree_;
  std::string outside_;
  std::set<std::string> expected_;
};

// Following d1/loop would give the same files again under longer paths, and following link would
// add x; either breaks the set comparison.
TEST_F(ATaggedTree, FindsEveryCarrierOnceSortedWithoutFollowingLinks) {
  const auto found = find({tree_}, "beach");
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected_);
  // The set above hides duplicates, so the count has to be checked separately.
  EXPECT_EQ(found.size(), expected_.size()) << "each item once";
}

TEST_F(ATaggedTree, WalksGivenFoldersAndFilesAndNothingWhenNoneCarriesIt) {
  // The three arguments cover a folder, a file that also lies inside that folder, and a folder
  // outside the tree. Overlapping arguments are not merged: p0 comes once from the walk of d0 and
  // once for itself. That gives 14 + 1 + 1 = 16 paths.
  const auto found = find({tree_ + "/d0", tree_ + "/d0/p0", outside_}, "Beach");
  EXPECT_EQ(found.size(),
            std::count_if(expected_.begin(), expected_.end(),
                          [&](const auto &p) { return p.rfind(tree_ + "/d0/", 0) == 0; }) +
                2)
      << "d0's carriers, d0/p0 named again, and outside/x";
  EXPECT_TRUE(find({tree_}, "Mountain").empty());
  EXPECT_TRUE(find({}, "Beach").empty());
  // Called directly because find always builds an array and so can't pass null.
  EXPECT_EQ(GetFilesWithKeyword(nullptr, CFSTR("Beach")), nullptr);
}

// What a search must leave unchanged on one item: its three times and the names of its attributes.
struct Stamp {
  timespec atime;
  timespec mtime;
  timespec ctime;
  std::vector<std::string> names;
};

// Argument-dependent lookup doesn't see into the unnamed namespace, so EXPECT_EQ could not find
// this operator from inside GoogleTest. That is why the times are compared with EXPECT_TRUE and
// ==.
bool operator==(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

TEST_F(ATaggedTree, OnlyReadsNoTimeChangesAndNoProbeAttribute) {
  // Access times older than modification times are updated by any read
  // under relatime, so a read that touches them shows. The paths are listed
  // once beforehand: listing a folder is itself such a read.
  std::vector<std::string> paths{tree_};
  for (const auto &entry : std::filesystem::recursive_directory_iterator(tree_)) {
    if (!entry.is_symlink()) {
      paths.push_back(entry.path().string());
    }
  }
  // Sets only the access time, to a moment well before the files were made; UTIME_OMIT leaves the
  // modification time alone. The call itself moves the change time, so it has to come before the
  // first stamps are taken.
  const timespec old[2] = {{946684800, 0}, {0, UTIME_OMIT}};
  for (const auto &path : paths) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // lstat reads the times without touching them, and the paths come from the saved list, so taking
  // stamps doesn't list any folder again.
  auto stampAll = [&] {
    std::map<std::string, Stamp> stamps;
    for (const auto &path : paths) {
      struct stat st {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0);
      stamps[path] = {st.st_atim, st.st_mtim, st.st_ctim, qz::test::rawXattrNames(path)};
    }
    return stamps;
  };
  const auto before = stampAll();
  // The count shows that the search really went through the tree; a search that did nothing would
  // pass the time checks.
  ASSERT_EQ(find({tree_}, "Beach").size(), expected_.size());
  const auto after = stampAll();
  ASSERT_EQ(before.size(), after.size());
  for (const auto &[path, stamp] : before) {
    const auto &later = after.at(path);
    EXPECT_TRUE(stamp.atime == later.atime) << "access time changed: " << path;
    EXPECT_TRUE(stamp.mtime == later.mtime) << "modification time changed: " << path;
    // An attribute set and then removed leaves the list of names as it was, but it moves the
    // change time.
    EXPECT_TRUE(stamp.ctime == later.ctime) << "change time changed: " << path;
    EXPECT_EQ(stamp.names, later.names) << "attributes changed: " << path;
  }
}

// Collects what the callbacks deliver. It has no lock, so it relies on the walk making these calls
// one at a time, even with several threads. The default stopAfter lets a walk run to its end.
struct Recorder {
  std::vector<std::string> found;
  std::vector<std::pair<std::string, int>> failed;
  uint64_t stopAfter = UINT64_MAX;
  bool calledAfterStop = false;
  bool stopped = false;
};

// Keeps a pointer to the recorder, which must outlive the walk. The lambdas capture nothing, as
// they have to convert to plain function pointers, so all state goes through the context.
QZFileSearchCallbacks recordingCallbacks(Recorder &recorder) {
  QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
  callbacks.context = &recorder;
  callbacks.found = [](void *c, const char *path, const char *, size_t) {
    auto &r = *static_cast<Recorder *>(c);
    r.calledAfterStop |= r.stopped;
    r.found.emplace_back(path);
  };
  callbacks.failed = [](void *c, const char *path, int error) {
    auto &r = *static_cast<Recorder *>(c);
    r.calledAfterStop |= r.stopped;
    r.failed.emplace_back(path, error);
  };
  callbacks.shouldContinue = [](void *c, uint64_t examined) -> Boolean {
    auto &r = *static_cast<Recorder *>(c);
    // Checked before stopped is updated, so the call that asks for the stop doesn't count as one
    // made after it.
    r.calledAfterStop |= r.stopped;
    // With stopAfter at 200, a count of 199 goes on, and 200 or more stops the walk.
    r.stopped = examined >= r.stopAfter;
    return !r.stopped;
  };
  return callbacks;
}

// A null keyword selects every tagged item, so near misses such as "Beaches;Sun;" are delivered
// too. The value is built from pointer and length, without relying on a terminator.
TEST_F(ATaggedTree, WalkWithoutKeywordGivesEveryTaggedItemWithItsValue) {
  std::map<std::string, std::string> values;
  QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
  callbacks.context = &values;
  callbacks.found = [](void *c, const char *path, const char *value, size_t length) {
    (*static_cast<std::map<std::string, std::string> *>(c))[path] = std::string(value, length);
  };
  const char *folders[] = {tree_.c_str()};
  ASSERT_EQ(QZFileSearchWalk(folders, 1, nullptr, &callbacks, 3), 0);
  EXPECT_EQ(values.at(tree_ + "/d0/deeper/still/p1"), "Beaches;Sun;");
  EXPECT_EQ(values.at(tree_ + "/big/img0"), "Beach;");
  EXPECT_EQ(values.count(tree_ + "/d0/p2"), 0u) << "an untagged file";
}

TEST_F(ATaggedTree, StopsWhenAskedAndCallsNothingAfterwards) {
  Recorder recorder;
  recorder.stopAfter = 200;
  const auto callbacks = recordingCallbacks(recorder);
  const char *folders[] = {tree_.c_str()};
  // A walk stopped by its callback returns 1, as distinct from 0 for a complete one and -1 for
  // refused arguments.
  EXPECT_EQ(QZFileSearchWalk(folders, 1, CFSTR("Beach"), &callbacks, 4), 1);
  EXPECT_TRUE(recorder.stopped);
  EXPECT_FALSE(recorder.calledAfterStop);
  // Fewer than the 229 carriers shows that the walk really ended early.
  EXPECT_LT(recorder.found.size(), expected_.size());
}

TEST(AFileSearchWalk, ReportsFoldersItCannotReadAndGoesOn) {
  TempDir dir("search-fail");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  // The search below runs without privileges, so the top folder and open must be accessible to
  // other users.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string open = dir.makeDir("open");
  qz::test::setRawXattr(dir.makeFile("open/a"), kAttribute, "Beach;");
  const std::string closed = dir.makeDir("closed");
  qz::test::setRawXattr(dir.makeFile("closed/b"), kAttribute, "Beach;");
  // Comes after closed/b has been made and tagged, as the closed folder would hinder that for an
  // ordinary user.
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const std::string missing = dir / "missing";
  // Root ignores permission bits, so only an unprivileged run gets EACCES. The checks inside
  // report through distinct return codes, which are tested once at the end.
  const int status = qz::test::runUnprivileged([&] {
    Recorder recorder;
    const auto callbacks = recordingCallbacks(recorder);
    const char *folders[] = {dir.path().c_str(), missing.c_str()};
    // Folders that can't be read or don't exist are reported through the failed callback, and the
    // walk still returns 0.
    if (QZFileSearchWalk(folders, 2, CFSTR("beach"), &callbacks, 2) != 0) {
      return 10;
    }
    if (recorder.found != std::vector<std::string>{open + "/a"}) {
      return 11;
    }
    // The order of failures isn't fixed. The expected list is already in sorted order, since both
    // paths share a parent and "closed" sorts before "missing".
    std::sort(recorder.failed.begin(), recorder.failed.end());
    const std::vector<std::pair<std::string, int>> expected = {{closed, EACCES}, {missing, ENOENT}};
    return recorder.failed == expected ? 0 : 12;
  });
  ::chmod(closed.c_str(), 0755);
  EXPECT_EQ(status, 0) << "10: walk failed, 11: wrong items found, 12: wrong failures";
}

TEST(AFileSearchWalk, ReportsValuesThatAreNotUTF8AndNeverFindsThem) {
  TempDir dir("search-utf8");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  const std::string good = dir.makeFile("good");
  const std::string broken = dir.makeFile("broken");
  const std::string latin1 = dir.makeFile("latin1");
  qz::test::setRawXattr(good, kAttribute, "Good;Caf\xC3\xA9;");
  // Split after \xFF because B, a and d are hex digits and would otherwise become part of the
  // escape. The valid element "Good" must not make this value match.
  qz::test::setRawXattr(broken, kAttribute,
                        "Good;\xFF"
                        "Bad;");
  qz::test::setRawXattr(latin1, kAttribute, "Caf\xE9;");
  const std::vector<std::pair<std::string, int>> expected = {{broken, EILSEQ}, {latin1, EILSEQ}};
  // An ASCII keyword, a non-ASCII one, and none (every tagged item).
  for (const char *keyword : {"good", "caf\xC3\x89", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(keyword == nullptr ? "every tagged item" : keyword);
    // Held in a variable so that the string lives through the walk; without a keyword, get() gives
    // null.
    const auto keywordString = keyword == nullptr ? nullptr : qz::makeString(keyword);
    Recorder recorder;
    const auto callbacks = recordingCallbacks(recorder);
    const char *folders[] = {dir.path().c_str()};
    ASSERT_EQ(QZFileSearchWalk(folders, 1, keywordString.get(), &callbacks, 2), 0);
    EXPECT_EQ(recorder.found, std::vector<std::string>{good});
    std::sort(recorder.failed.begin(), recorder.failed.end());
    EXPECT_EQ(recorder.failed, expected);
  }
  EXPECT_EQ(find({dir.path()}, "Good"), std::vector<std::string>{good})
      << "the array form passes them over";
}

TEST(AFileSearchWalk, RefusesMissingArguments) {
  QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
  const char *folders[] = {"."};
  errno = 0;
  EXPECT_EQ(QZFileSearchWalk(nullptr, 1, nullptr, &callbacks, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(QZFileSearchWalk(folders, 1, nullptr, nullptr, 0), -1);
}

// A filter that finds the values it is told to, and records what it saw.
struct FilterLog {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::string wanted;  // a value found when it contains this text
};

// Stores the address of the log, which must outlive each walk that uses the filter. With
// untaggedFound set, items without a value are found without asking matches.
QZFileSearchFilter loggingFilter(FilterLog &log, bool untaggedFound) {
  QZFileSearchFilter filter = QZMakeFileSearchFilter();
  filter.context = &log;
  filter.untaggedFound = untaggedFound ? 1 : 0;
  filter.matches = [](void *c, const char *value, size_t length) -> Boolean {
    auto &l = *static_cast<FilterLog *>(c);
    const std::string text(value, length);
    std::lock_guard lock(l.mutex);
    l.seen.push_back(text);
    return text.find(l.wanted) != std::string::npos ? 1 : 0;
  };
  return filter;
}

TEST_F(ATaggedTree, FilteredWalkFindsEveryFileAndFolderOnceUntaggedOnesWithAnEmptyValue) {
  // Every regular file and folder, read independently without following links.
  std::set<std::string> everything{tree_};
  for (auto it = std::filesystem::recursive_directory_iterator(tree_);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      // Links are left out of the expected set, and so is whatever they point to.
      it.disable_recursion_pending();
      continue;
    }
    everything.insert(it->path().string());
  }
  FilterLog log;
  const auto filter = loggingFilter(log, true);
  std::map<std::string, std::string> found;
  size_t calls = 0;
  // The callback gets a single context pointer, so the map and the counter are bundled here.
  struct Context {
    std::map<std::string, std::string> *found;
    size_t *calls;
  } context{&found, &calls};
  QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
  callbacks.context = &context;
  callbacks.found = [](void *c, const char *path, const char *value, size_t length) {
    auto &ctx = *static_cast<Context *>(c);
    ++*ctx.calls;
    (*ctx.found)[path] = std::string(value, length);
  };
  const char *folders[] = {tree_.c_str()};
  ASSERT_EQ(QZFileSearchWalkFiltered(folders, 1, &filter, &callbacks, 4), 0);
  std::set<std::string> paths;
  for (const auto &[path, value] : found) {
    paths.insert(path);
  }
  EXPECT_EQ(paths, everything);
  // Writing a path twice leaves the map's size unchanged; only the call counter reveals it.
  EXPECT_EQ(calls, everything.size()) << "an item found twice";
  EXPECT_EQ(found.at(tree_ + "/d0/p2"), "") << "untagged";
  EXPECT_EQ(found.at(tree_ + "/d0/deeper/still/p1"), "Beaches;Sun;");
  for (const auto &value : log.seen) {
    EXPECT_FALSE(value.empty()) << "the filter is asked only about values";
  }
}

TEST(AFileSearchWalk, HandsBatchesOfOneLargeFolderToIdleThreadsAndExaminesEachNameOnce) {
  TempDir dir("search-large");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  std::set<std::string> expected;
  for (int i = 0; i < 6000; ++i) {
    const std::string file = dir.makeFile("img" + std::to_string(i));
    // The number makes each value distinct: file 3 holds "Even;3" and file 4 holds "Odd;4". A
    // third of the 6000 files, 2000, match "Even;".
    qz::test::setRawXattr(file, kAttribute, (i % 3 == 0 ? "Even;" : "Odd;") + std::to_string(i));
    if (i % 3 == 0) {
      expected.insert(file);
    }
  }
  for (const unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    // A new log and recorder for each thread count, so that the counts don't add up across the two
    // walks.
    FilterLog log;
    log.wanted = "Even;";
    const auto filter = loggingFilter(log, false);
    Recorder recorder;
    const auto callbacks = recordingCallbacks(recorder);
    const char *folders[] = {dir.path().c_str()};
    ASSERT_EQ(QZFileSearchWalkFiltered(folders, 1, &filter, &callbacks, threads), 0);
    EXPECT_EQ(std::set<std::string>(recorder.found.begin(), recorder.found.end()), expected);
    EXPECT_EQ(recorder.found.size(), expected.size());
    // Counts the calls to the filter. The folder itself has no attribute, so it adds none to the
    // 6000.
    EXPECT_EQ(log.seen.size(), 6000u) << "each value examined once";
  }
}

TEST(AFileSearchWalk, FilterNeverSeesValuesThatAreNotUTF8) {
  TempDir dir("search-filter-utf8");
  QZ_REQUIRE_USER_XATTRS(dir.path());
  const std::string broken = dir.makeFile("broken");
  const std::string untagged = dir.makeFile("untagged");
  const std::string empty = dir.makeFile("empty");
  qz::test::setRawXattr(broken, kAttribute, "Good;\xFF;");
  qz::test::setRawXattr(empty, kAttribute, "");
  FilterLog log;
  const auto filter = loggingFilter(log, true);
  Recorder recorder;
  const auto callbacks = recordingCallbacks(recorder);
  const char *folders[] = {dir.path().c_str()};
  ASSERT_EQ(QZFileSearchWalkFiltered(folders, 1, &filter, &callbacks, 2), 0);
  std::sort(recorder.found.begin(), recorder.found.end());
  // The searched folder counts as an untagged item, and an attribute with an empty value is
  // treated like a missing one. The broken value shows up only among the failures.
  EXPECT_EQ(recorder.found, (std::vector<std::string>{dir.path(), empty, untagged}))
      << "an unreadable value is not untagged";
  EXPECT_EQ(recorder.failed, (std::vector<std::pair<std::string, int>>{{broken, EILSEQ}}));
  // None of the four items gives the filter anything to judge: two are untagged, one is empty and
  // one is invalid.
  EXPECT_TRUE(log.seen.empty());
}

TEST(AFileSearchWalk, FilteredWalkRefusesMissingArguments) {
  QZFileSearchCallbacks callbacks = QZMakeFileSearchCallbacks();
  // Left without a matches function, which the walk refuses just like a null filter.
  QZFileSearchFilter noMatcher = QZMakeFileSearchFilter();
  const char *folders[] = {"."};
  errno = 0;
  EXPECT_EQ(QZFileSearchWalkFiltered(folders, 1, nullptr, &callbacks, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  // Cleared again so that the EINVAL from the first call can't satisfy the second check.
  errno = 0;
  EXPECT_EQ(QZFileSearchWalkFiltered(folders, 1, &noMatcher, &callbacks, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace

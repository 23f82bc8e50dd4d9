// The engine's edits of one file and its bulk runs, on real files with the
// staged kit. What the files carry afterwards is read with lgetxattr (and,
// for the keyword list, Python's plistlib), never with the project's code.
#include "HandlerTestSupport.h"
#include "engine/QZEngine.h"
#include "foundation/ItemLock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace qz::enginetest {
namespace {

using qz::handlertest::HandlerProcess;
using qz::handlertest::Kit;
using qz::test::rawXattr;
using qz::test::setRawXattr;

constexpr char kKeywords[] = "user.QZKeywords";
// "Café" composed and decomposed.
const std::string kCafeNFC = "Caf\xc3\xa9";
// Both print alike but differ in bytes, five against six. Comparing the raw values therefore shows
// which form a file really stores.
const std::string kCafeNFD = "Cafe\xcc\x81";

// Copies the strings, so the result stays usable after the list is released. With a count of 0 the
// strings pointer is not touched and may be null.
std::vector<std::string> listOf(const QZStringList &list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.count; ++i) {
    out.emplace_back(list.strings[i]);
  }
  return out;
}

// The pointers borrow from the given strings, which must outlive the returned vector and stay
// unchanged while it is used.
std::vector<const char *> pointers(const std::vector<std::string> &strings) {
  std::vector<const char *> out;
  for (const auto &text : strings) {
    out.push_back(text.c_str());
  }
  return out;
}

// Base of the tests on real files. The scratch folder comes from the process member, so the files
// made through file() are bound to the life of that member.
class EngineFiles : public ::testing::Test {
protected:
  void SetUp() override {
    QZ_REQUIRE_USER_XATTRS(dir().path());
    // Other users must be able to pass through the folder. Otherwise the tests that run
    // unprivileged would fail on the way to the file and not on the file's own mode.
    ASSERT_EQ(::chmod(dir().path().c_str(), 0755), 0);
  }
  qz::test::TempDir &dir() { return process.scratch(); }
  // nullopt leaves the file without the attribute, while an empty string writes an attribute with
  // an empty value. The two are different starting points for an edit.
  std::string file(const std::string &name, const std::optional<std::string> &value) {
    const std::string path = dir().makeFile(name, "image");
    if (value) {
      setRawXattr(path, kKeywords, *value);
    }
    return path;
  }

  HandlerProcess process{Kit::Staged};
};

enum class Op { Add, Remove, Set, Clear, Copy, CopyReplace, Rename };

struct EditCase {
  const char *name;
  Op op;
  std::optional<std::string> before;  // stored value; nullopt: none
  std::vector<std::string> keywords;  // for rename and merge: the olds
  std::string extra;                  // rename: the new keyword; copy: the source's value
  std::optional<std::string> after;   // nullopt: no attribute
  // Kept apart from the two lists, since an edit can change the stored value without adding or
  // removing a keyword, as when A;B; becomes B;A;.
  bool changed;
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

// Turns a table row into the matching engine call. Copy and CopyReplace share one function and
// differ in a flag, which is combined with the caller's flags so that a dry run stays a dry run.
QZStatus runEdit(const EditCase &c, const std::string &path, const std::string &source,
                 unsigned flags, QZEditResult &result) {
  // Borrows from c.keywords, which lives through the call. It is empty for the clear and copy
  // rows, which do not use it.
  const auto words = pointers(c.keywords);
  switch (c.op) {
  case Op::Add:
    return QZFileAddKeywords(path.c_str(), words.data(), words.size(), flags, &result);
  case Op::Remove:
    return QZFileRemoveKeywords(path.c_str(), words.data(), words.size(), flags, &result);
  case Op::Set:
    return QZFileSetKeywords(path.c_str(), words.data(), words.size(), flags, &result);
  case Op::Clear:
    return QZFileClearKeywords(path.c_str(), flags, &result);
  case Op::Copy:
    return QZFileCopyKeywordsFrom(path.c_str(), source.c_str(), flags, &result);
  case Op::CopyReplace:
    return QZFileCopyKeywordsFrom(path.c_str(), source.c_str(), flags | kQZCopyReplace, &result);
  case Op::Rename:
    return QZFileRenameKeywords(path.c_str(), words.data(), words.size(), c.extra.c_str(), flags,
                                &result);
  }
  // Reached by none of the listed operations; the function needs a value to return after the
  // switch.
  return kQZStatusInvalidArgument;
}

// Each case is first run as a dry run, which must tell the same outcome
// and leave the file as it was, then for real.
TEST_F(EngineFiles, EditsOfOneFileStoreWhatTheyReport) {
  // Keywords match without regard to case or composition, but results name the stored form:
  // removing Beach from beach;Sun;BEACH; reports beach and BEACH. A rename puts the new keyword
  // where the first old one stood, so merging Y, Z and X in X;Y;A;Z; gives W;A; and reports the
  // removed ones in stored order. If the new keyword is already carried, its stored spelling stays
  // and added is empty.
  const std::vector<EditCase> cases = {
      {"add to nothing",
       Op::Add,
       std::nullopt,
       {"Beach", "Sun"},
       "",
       "Beach;Sun;",
       true,
       {"Beach", "Sun"},
       {}},
      {"add one", Op::Add, "Beach;", {"Sun"}, "", "Beach;Sun;", true, {"Sun"}, {}},
      {"add carried in other case", Op::Add, "Beach;", {"BEACH"}, "", "Beach;", false, {}, {}},
      {"add carried decomposed",
       Op::Add,
       kCafeNFD + ";",
       {kCafeNFC, "Sun"},
       "",
       kCafeNFD + ";Sun;",
       true,
       {"Sun"},
       {}},
      {"add decomposed argument stored composed",
       Op::Add,
       std::nullopt,
       {kCafeNFD, "x"},
       "",
       kCafeNFC + ";x;",
       true,
       {kCafeNFC, "x"},
       {}},
      {"add duplicates count once",
       Op::Add,
       std::nullopt,
       {"Sun", "SUN", "sun"},
       "",
       "Sun;",
       true,
       {"Sun"},
       {}},
      {"remove every stored form",
       Op::Remove,
       "beach;Sun;BEACH;",
       {"Beach"},
       "",
       "Sun;",
       true,
       {},
       {"beach", "BEACH"}},
      {"remove decomposed by composed",
       Op::Remove,
       "Sun;" + kCafeNFD + ";",
       {"CAF\xc3\x89"},
       "",
       "Sun;",
       true,
       {},
       {kCafeNFD}},
      {"remove absent", Op::Remove, "Sun;", {"Moon"}, "", "Sun;", false, {}, {}},
      {"set new order", Op::Set, "A;B;", {"B", "A"}, "", "B;A;", true, {}, {}},
      {"set replaces", Op::Set, "A;B;", {"A", "C"}, "", "A;C;", true, {"C"}, {"B"}},
      {"set same", Op::Set, "A;B;", {"A", "B"}, "", "A;B;", false, {}, {}},
      {"clear", Op::Clear, "A;B;", {}, "", std::nullopt, true, {}, {"A", "B"}},
      {"clear empty pieces", Op::Clear, ";;", {}, "", std::nullopt, true, {}, {}},
      {"clear nothing", Op::Clear, std::nullopt, {}, "", std::nullopt, false, {}, {}},
      {"copy adds", Op::Copy, "A;", {}, "a;B;", "A;B;", true, {"B"}, {}},
      {"copy replace", Op::CopyReplace, "A;C;", {}, "B;A;", "B;A;", true, {"B"}, {"C"}},
      {"rename", Op::Rename, "A;Old;B;", {"old"}, "New", "A;New;B;", true, {"New"}, {"Old"}},
      {"rename decomposed",
       Op::Rename,
       kCafeNFD + ";",
       {kCafeNFC},
       "Bar",
       "Bar;",
       true,
       {"Bar"},
       {kCafeNFD}},
      {"rename onto carried", Op::Rename, "New;Old;", {"Old"}, "new", "New;", true, {}, {"Old"}},
      {"rename case only", Op::Rename, "old;", {"Old"}, "Old", "Old;", true, {"Old"}, {"old"}},
      {"rename absent", Op::Rename, "A;", {"Old"}, "New", "A;", false, {}, {}},
      {"merge", Op::Rename, "X;Y;A;Z;", {"Y", "Z", "X"}, "W", "W;A;", true, {"W"}, {"X", "Y", "Z"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(std::string(c.name) + ".jpg", c.before);
    // Made for all rows, though only the copies read it; there extra is the value to copy from.
    const std::string source = file(std::string(c.name) + ".source.jpg", c.extra);
    // The dry run has to come first. After the real edit the file would already be in its final
    // state and a dry run would report no change. The braces give both list entries the same type,
    // as the loop needs.
    for (const unsigned flags : {unsigned{kQZEditDryRun}, 0u}) {
      SCOPED_TRACE(flags == 0 ? "made" : "dry run");
      QZEditResult result = QZ_INIT_EDIT_RESULT;
      ASSERT_EQ(runEdit(c, path, source, flags, result), kQZStatusOK);
      EXPECT_EQ(result.changed, c.changed);
      EXPECT_EQ(listOf(result.added), c.added);
      EXPECT_EQ(listOf(result.removed), c.removed);
      EXPECT_EQ(result.errorNumber, 0);
      EXPECT_EQ(result.failedKeyword, nullptr);
      QZEditResultRelease(&result);
      // The release also resets the struct, so the freed strings can no longer be reached through
      // it.
      EXPECT_EQ(result.added.count, 0u);
      // A dry run must leave the stored bytes as they were, the real run must leave exactly those
      // the row names.
      EXPECT_EQ(rawXattr(path, kKeywords), flags != 0 ? c.before : c.after);
    }
  }
}

// A file without the attribute gives an empty list and OK, while a missing file is an error. In
// A;;B the empty piece is dropped and the last keyword counts without a closing semicolon.
TEST_F(EngineFiles, CopyKeywordsGivesTheStoredKeywords) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> keywords;
  } cases[] = {{std::nullopt, {}}, {"A;" + kCafeNFD + ";", {"A", kCafeNFD}}, {"A;;B", {"A", "B"}}};
  for (const auto &c : cases) {
    // The cases share one file name, so each ends by unlinking the file; an attribute from one
    // case cannot reach the next.
    const std::string path = file("f.jpg", c.value);
    QZStringList list{0, nullptr};
    ASSERT_EQ(QZFileCopyKeywords(path.c_str(), &list), kQZStatusOK);
    EXPECT_EQ(listOf(list), c.keywords);
    QZStringListRelease(&list);
    ::unlink(path.c_str());
  }
  QZStringList list{0, nullptr};
  EXPECT_EQ(QZFileCopyKeywords((dir() / "missing").c_str(), &list), kQZStatusNotFound);
}

// Runs every bad input through adding and removing, for real and dry. Since all of these must
// fail, one look at the two existing files at the end is enough to show that no call wrote to
// them.
TEST_F(EngineFiles, FailuresAreStatusesAndLeaveTheFileAsItWas) {
  const std::string path = file("photo.jpg", "Beach;");
  const std::string notUTF8 = file("bad.jpg", "A;\xff;");
  const std::string missing = dir() / "missing.jpg";
  struct Case {
    const char *name;
    std::string path;
    std::vector<std::string> keywords;
    QZStatus status;
    int errorNumber;      // -1: not looked at
    const char *refused;  // the failed keyword the result names; null: not looked at
  } cases[] = {
      {"empty keyword", path, {"Sun", ""}, kQZStatusInvalidKeyword, -1, nullptr},
      {"separator", path, {"a;b"}, kQZStatusInvalidKeyword, -1, "a;b"},
      {"line break", path, {"Sun", "a\nb"}, kQZStatusInvalidKeyword, -1, "a\nb"},
      {"not UTF-8 keyword", path, {"a\xff"}, kQZStatusInvalidKeyword, -1, "a\xff"},
      {"missing file", missing, {"Sun"}, kQZStatusNotFound, ENOENT, nullptr},
      {"missing file, two keywords", missing, {"Sun", "Moon"}, kQZStatusNotFound, ENOENT, nullptr},
      {"value not UTF-8", notUTF8, {"Sun", "Moon"}, kQZStatusDamaged, EILSEQ, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto words = pointers(c.keywords);
    // A dry run must refuse what the real edit refuses, or it could not be used to foretell the
    // outcome.
    for (const unsigned flags : {0u, unsigned{kQZEditDryRun}}) {
      QZEditResult result = QZ_INIT_EDIT_RESULT;
      EXPECT_EQ(QZFileAddKeywords(c.path.c_str(), words.data(), words.size(), flags, &result),
                c.status);
      if (c.errorNumber >= 0) {
        EXPECT_EQ(result.errorNumber, c.errorNumber);
      }
      if (c.refused != nullptr) {
        ASSERT_NE(result.failedKeyword, nullptr);
        EXPECT_STREQ(result.failedKeyword, c.refused);
      }
      QZEditResultRelease(&result);
      // Removing checks its arguments as adding does, even for a keyword no file could carry. It
      // also shows that the result pointer may be null.
      EXPECT_EQ(QZFileRemoveKeywords(c.path.c_str(), words.data(), words.size(), flags, nullptr),
                c.status);
    }
  }
  EXPECT_EQ(rawXattr(path, kKeywords), "Beach;");
  // The damaged value keeps its bytes; a refused edit does not tidy it up.
  EXPECT_EQ(rawXattr(notUTF8, kKeywords), "A;\xff;");
  EXPECT_EQ(QZFileAddKeywords(nullptr, nullptr, 0, 0, nullptr), kQZStatusInvalidArgument);
  // Here the array itself is valid and the entry in it is null, unlike the call above, where the
  // path is.
  const char *none[] = {nullptr};
  EXPECT_EQ(QZFileAddKeywords(path.c_str(), none, 1, 0, nullptr), kQZStatusInvalidArgument);
  const char *old[] = {"Beach"};
  // The new keyword is checked as strictly as the added ones, although the old one is there to be
  // renamed.
  EXPECT_EQ(QZFileRenameKeywords(path.c_str(), old, 1, "a;b", 0, nullptr), kQZStatusInvalidKeyword);
  // The target exists, so the status comes from the missing source.
  EXPECT_EQ(QZFileCopyKeywordsFrom(path.c_str(), missing.c_str(), 0, nullptr), kQZStatusNotFound);
  // A result struct too small for the fields every edit fills.
  QZEditResult small = QZ_INIT_EDIT_RESULT;
  // The size says how much of the struct the caller has. This one covers no more than a size_t, so
  // the edit must be refused before it clears anything.
  small.size = sizeof(size_t);
  EXPECT_EQ(QZFileClearKeywords(path.c_str(), 0, &small), kQZStatusInvalidArgument);
  EXPECT_EQ(rawXattr(path, kKeywords), "Beach;");
}

TEST_F(EngineFiles, AFileTheUserMayNotWriteIsRefusedWithEACCES) {
  const std::string path = file("photo.jpg", "Beach;");
  // Everyone may read but only the owner may write, so the edits below get as far as the write
  // before they are refused.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The body counts wrong outcomes and hands the number back as its return value, so rc is 0 if
  // all of them were right.
  const int rc = qz::test::runUnprivileged([&] {
    int failures = 0;
    const char *sun[] = {"Sun"};
    // The file carries this keyword. Removing or renaming it needs a write; adding it again, as
    // the last call does, needs none and must succeed.
    const char *beach[] = {"Beach"};
    // One result for each call, so all four can be looked at and released in the loop below.
    struct Try {
      QZStatus status;
      QZEditResult result = QZ_INIT_EDIT_RESULT;
    } tries[4];
    tries[0].status = QZFileAddKeywords(path.c_str(), sun, 1, 0, &tries[0].result);
    tries[1].status = QZFileRemoveKeywords(path.c_str(), beach, 1, 0, &tries[1].result);
    tries[2].status = QZFileRenameKeywords(path.c_str(), beach, 1, "Sea", 0, &tries[2].result);
    tries[3].status = QZFileClearKeywords(path.c_str(), 0, &tries[3].result);
    for (auto &t : tries) {
      if (t.status != kQZStatusPermissionDenied || t.result.errorNumber != EACCES) {
        std::fprintf(stderr, "status %d errno %d\n", t.status, t.result.errorNumber);
        ++failures;
      }
      QZEditResultRelease(&t.result);
    }
    // What needs no write is no refusal.
    if (QZFileAddKeywords(path.c_str(), beach, 1, 0, nullptr) != kQZStatusOK) {
      ++failures;
    }
    return failures;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rawXattr(path, kKeywords), "Beach;");
}

// The engine waits for the lock another process holds; meanwhile the file
// is replaced by a new one. The keyword goes onto the file the path names
// once the lock is had, and the replaced one keeps what it had.
TEST_F(EngineFiles, AFileReplacedWhileTheEditWaitsGetsTheKeyword) {
  const std::string path = file("photo.jpg", "Old;");
  const std::string kept = dir() / "kept.jpg";
  // A second name for the same inode. It keeps the first file reachable after the rename has taken
  // its path, so the test can still read what it carries.
  ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
  const std::string replacement = file("new.jpg", "New;");
  // Two pipes set the order between the processes: over held the child tells that it has the lock,
  // over release the parent tells it to let go.
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Forked before the editor thread exists, because a forked child has just the thread that called
  // fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int lock = QZItemLockPath(path.c_str());
    // A failed lock sends 0, so the parent's wait for 1 fails the test and the edit is not tried
    // without a lock to wait for.
    const char byte = lock >= 0 ? '1' : '0';
    (void)!::write(held[1], &byte, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    // Reached once the parent has written its byte. The child then leaves by _exit, so it neither
    // runs on into the rest of the test nor runs exit handlers inherited from the parent.
    QZItemUnlock(lock);
    ::_exit(0);
  }
  ASSERT_TRUE(qz::test::awaitByte(held[0], '1'));
  QZStatus status = kQZStatusIOError;
  // The call blocks as long as the child holds the lock, so it needs a thread of its own. It
  // writes status by reference, which may therefore be read only after the join.
  std::thread editor([&] {
    const char *words[] = {"Sun", "Moon"};
    status = QZFileAddKeywords(path.c_str(), words, 2, 0, nullptr);
  });
  ::usleep(200 * 1000);
  // The pause before this gives the editor time to reach the lock. The rename then puts another
  // inode under the path in one step.
  ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0);
  // Sent after the rename, so by the time the child unlocks, the path already names the new file.
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  editor.join();
  int childStatus = 0;
  ::waitpid(child, &childStatus, 0);
  EXPECT_EQ(status, kQZStatusOK);
  // Both keywords follow the one the replacement brought along. An engine that stayed with the
  // file it opened first would have written them to kept.
  EXPECT_EQ(rawXattr(path, kKeywords), "New;Sun;Moon;");
  EXPECT_EQ(rawXattr(kept, kKeywords), "Old;");
  for (const int fd : {held[0], held[1], release[0], release[1]}) {
    ::close(fd);
  }
}

// Splits the raw value at the semicolons without the project's own parser. "A;;B" gives A and B:
// the empty piece is erased at the end, and a last piece without a semicolon runs to the end of
// the string. A missing attribute gives an empty set.
std::set<std::string> storedSet(const std::string &path) {
  std::set<std::string> out;
  const auto value = rawXattr(path, kKeywords).value_or("");
  size_t start = 0;
  while (start < value.size()) {
    const size_t end = value.find(';', start);
    out.insert(value.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  out.erase("");
  return out;
}

// Six threads and three processes add eight keywords each to one file, 72 in all. If two writers
// read the same old value, the later write would drop the other's keyword and the set would come
// out short.
TEST_F(EngineFiles, WritersAtOnceLoseNoKeyword) {
  const std::string path = file("photo.jpg", std::nullopt);
  constexpr int kThreads = 6;
  constexpr int kProcesses = 3;
  constexpr int kEach = 8;
  std::set<std::string> expected;
  // Gives names such as t0-3 and p0-3. The leading letter keeps thread 0 and process 0 from adding
  // the same keyword.
  const auto name = [](char who, int writer, int i) {
    return std::string(1, who) + std::to_string(writer) + "-" + std::to_string(i);
  };
  for (int w = 0; w < kThreads; ++w) {
    for (int i = 0; i < kEach; ++i) {
      expected.insert(name('t', w, i));
    }
  }
  for (int w = 0; w < kProcesses; ++w) {
    for (int i = 0; i < kEach; ++i) {
      expected.insert(name('p', w, i));
    }
  }
  // Alternately one keyword (the kit's test and the key's in one reading)
  // and two at once (the engine's own reading under the lock).
  const auto write = [&](char who, int writer) {
    int failures = 0;
    for (int i = 0; i < kEach; i += 2) {
      const std::string a = name(who, writer, i);
      const std::string b = name(who, writer, i + 1);
      const char *one[] = {a.c_str()};
      // Names the keyword just added a second time, so this call also has to notice that one of
      // its two is already there.
      const char *two[] = {b.c_str(), a.c_str()};
      // The comparison adds 1 for a failed call and 0 for a good one.
      failures += QZFileAddKeywords(path.c_str(), one, 1, 0, nullptr) != kQZStatusOK;
      failures += QZFileAddKeywords(path.c_str(), two, 2, 0, nullptr) != kQZStatusOK;
    }
    return failures;
  };
  std::vector<pid_t> children;
  for (int w = 0; w < kProcesses; ++w) {
    // All children are forked before the test starts its own threads. A fork among running threads
    // could copy a lock that no thread in the child would ever release.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child passes its number of failed calls on as its exit status. There are at most eight,
    // which fits.
    if (child == 0) {
      ::_exit(write('p', w));
    }
    children.push_back(child);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // w is captured by value, since the loop moves on while the thread starts.
    threads.emplace_back([&, w] { failures += write('t', w); });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (const pid_t child : children) {
    int status = 0;
    // The file may be read only after both the threads and the children have finished, so the
    // waiting comes before the checks below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(storedSet(path), expected);
  // Each keyword once.
  const auto value = rawXattr(path, kKeywords).value_or("");
  // A set hides repeats, so the semicolons in the raw value are counted too: 72 keywords must give
  // 72 of them.
  EXPECT_EQ(static_cast<size_t>(std::count(value.begin(), value.end(), ';')), expected.size());
}

// What a bulk run's callbacks heard.
struct Heard {
  // Guards the lists and edited, because the callbacks may come from several worker threads.
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<QZStatus> statuses;
  std::vector<bool> results;  // whether a result came
  std::vector<std::pair<size_t, size_t>> progress;
  // The default is never reached, so a run is cancelled only if a test lowers it.
  size_t cancelAfter = SIZE_MAX;
  size_t edited = 0;
  // Counted outside the mutex on purpose. Under the lock the callbacks would be forced into a row
  // and an overlap could not be seen.
  std::atomic<int> inCallback{0};
  bool overlapped = false;
};

void onEdited(void *context, const char *path, QZStatus status, const QZEditResult *result) {
  auto &heard = *static_cast<Heard *>(context);
  // fetch_add returns the number before the call, so anything but 0 means that another callback
  // has not yet returned.
  if (heard.inCallback.fetch_add(1) != 0) {
    heard.overlapped = true;
  }
  {
    const std::lock_guard<std::mutex> guard(heard.mutex);
    heard.paths.emplace_back(path);
    heard.statuses.push_back(status);
    // The engine passes no result for a folder it could not read, so edited counts real items and
    // leaves such calls out.
    heard.results.push_back(result != nullptr);
    if (result != nullptr) {
      ++heard.edited;
    }
  }
  heard.inCallback.fetch_sub(1);
}

void onProgress(void *context, size_t done, size_t total) {
  auto &heard = *static_cast<Heard *>(context);
  const std::lock_guard<std::mutex> guard(heard.mutex);
  heard.progress.emplace_back(done, total);
}

// Compares with the number of items already told to onEdited. With cancelAfter at 7 it says stop
// from the seventh result on.
bool onCancelled(void *context) {
  auto &heard = *static_cast<Heard *>(context);
  const std::lock_guard<std::mutex> guard(heard.mutex);
  return heard.edited >= heard.cancelAfter;
}

class EngineRuns : public EngineFiles {
protected:
  // top/ a.jpg b.jpg b.XMP .b.jpg.qztmp.1.x sub/ c.jpg sub/deeper/ d.jpg; link -> a.jpg
  void SetUp() override {
    // The base checks the file system and opens the folder first; the tree is then built inside
    // it.
    EngineFiles::SetUp();
    top = dir().makeDir("top");
    // b.jpg is made before a.jpg, so an ordered run cannot pass merely by following the order of
    // creation.
    for (const char *name : {"b.jpg", "a.jpg", "b.XMP", ".b.jpg.qztmp.1.x"}) {
      dir().makeFile(std::string("top/") + name, "image");
    }
    dir().makeDir("top/sub");
    dir().makeDir("top/sub/deeper");
    dir().makeFile("top/sub/c.jpg", "image");
    dir().makeFile("top/sub/deeper/d.jpg", "image");
    // The target is relative and resolves inside top. A walk that followed the link would meet
    // a.jpg twice.
    ASSERT_EQ(::symlink("a.jpg", (top + "/link.jpg").c_str()), 0);
  }
  std::string top;
};

// Without recursive the named folder is itself the item, even with withFolders off. With recursive
// and withFolders a folder comes before what is in it. The sidecar, the temporary file and the
// link appear in none of the lists.
TEST_F(EngineRuns, EditFilesWalksFoldersInOrderAndSkipsSidecars) {
  struct Case {
    const char *name;
    bool recursive;
    bool folders;
    std::vector<std::string> items;  // below top, "" for top itself
  } cases[] = {
      {"folder itself", false, false, {""}},
      {"files below", true, false, {"/a.jpg", "/b.jpg", "/sub/c.jpg", "/sub/deeper/d.jpg"}},
      {"folders too",
       true,
       true,
       {"", "/a.jpg", "/b.jpg", "/sub", "/sub/c.jpg", "/sub/deeper", "/sub/deeper/d.jpg"}},
  };
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A keyword of its own for each round, K0 to K2. The tree is shared by the rounds, so this
    // makes every edit a real change and shows which round reached an item.
    const std::string keyword = "K" + std::to_string(round++);
    const char *words[] = {keyword.c_str()};
    QZEdit edit = QZ_INIT_EDIT;
    edit.kind = kQZEditAdd;
    edit.keywords = words;
    edit.count = 1;
    Heard heard;
    QZRunOptions options = QZ_INIT_RUN_OPTIONS;
    options.recursive = c.recursive;
    options.withFolders = c.folders;
    // Order is asked for together with three threads: the callbacks must come in walk order and
    // one at a time all the same.
    options.ordered = true;
    options.threads = 3;
    options.progress = onProgress;
    // Serves the callbacks in the options. onEdited gets its context as a separate argument of the
    // run; here both are the same object.
    options.context = &heard;
    QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
    const char *paths[] = {top.c_str()};
    ASSERT_EQ(QZEditFiles(paths, 1, &edit, &options, onEdited, &heard, &summary), kQZStatusOK);
    std::vector<std::string> expected;
    for (const auto &item : c.items) {
      expected.push_back(top + item);
    }
    EXPECT_EQ(heard.paths, expected);
    EXPECT_FALSE(heard.overlapped);
    EXPECT_EQ(summary.items, expected.size());
    EXPECT_EQ(summary.done, expected.size());
    // No item has the round's keyword beforehand, so changed must equal the number of items.
    EXPECT_EQ(summary.changed, expected.size());
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_FALSE(summary.cancelled);
    ASSERT_FALSE(heard.progress.empty());
    // The last progress call must say that all is done, for instance 4 of 4 for the files below.
    EXPECT_EQ(heard.progress.back(), std::make_pair(expected.size(), expected.size()));
    // Looks at the disk as well as the callbacks, and includes b.XMP and the temporary file, so an
    // edit that was made but not told would show.
    for (const auto &item : {"", "/a.jpg", "/b.jpg", "/sub", "/sub/c.jpg", "/b.XMP",
                             "/.b.jpg.qztmp.1.x", "/sub/deeper/d.jpg"}) {
      const bool edited = std::find(expected.begin(), expected.end(), top + item) != expected.end();
      EXPECT_EQ(storedSet(top + item).count(keyword), edited ? 1u : 0u) << item;
    }
  }
}

TEST_F(EngineRuns, FailedItemsAreToldAndCounted) {
  const std::string missing = dir() / "missing.jpg";
  const std::string a = top + "/a.jpg";
  const char *paths[] = {a.c_str(), missing.c_str()};
  const char *words[] = {"Sun"};
  // The kind stays as the initializer leaves it, which acts as adding.
  QZEdit edit = QZ_INIT_EDIT;
  edit.keywords = words;
  edit.count = 1;
  Heard heard;
  QZRunOptions options = QZ_INIT_RUN_OPTIONS;
  // In order, so the statuses below line up with the paths given.
  options.ordered = true;
  QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
  EXPECT_EQ(QZEditFiles(paths, 2, &edit, &options, onEdited, &heard, &summary),
            kQZStatusSomeFailed);
  EXPECT_EQ(heard.statuses, (std::vector<QZStatus>{kQZStatusOK, kQZStatusNotFound}));
  EXPECT_EQ(summary.changed, 1u);
  EXPECT_EQ(summary.failed, 1u);
  // A folder the walk may not read is told without a result, and is no item.
  const std::string locked = dir().makeDir("locked");
  dir().makeFile("locked/e.jpg", "image");
  // With mode 0 the folder cannot be listed. The superuser is not held back by modes, so the walk
  // below runs unprivileged; the mode is put back once it is done.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const int rc = qz::test::runUnprivileged([&] {
    // A fresh record, since the outer one already holds the two calls of the first run.
    Heard unprivileged;
    QZRunOptions walk = QZ_INIT_RUN_OPTIONS;
    walk.recursive = true;
    const char *roots[] = {locked.c_str()};
    QZEdit dry = edit;
    dry.flags = kQZEditDryRun;
    QZRunSummary s = QZ_INIT_RUN_SUMMARY;
    const QZStatus status = QZEditFiles(roots, 1, &dry, &walk, onEdited, &unprivileged, &s);
    // Exactly one call is expected, for the folder itself and without a result. The run counts as
    // partly failed although it had no items.
    const bool ok = status == kQZStatusSomeFailed && unprivileged.paths.size() == 1 &&
                    unprivileged.paths[0] == locked && !unprivileged.results[0] &&
                    unprivileged.statuses[0] == kQZStatusPermissionDenied && s.items == 0;
    return ok ? 0 : 1;
  });
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(rc, 0);
}

// Cancelled after n items on one thread: exactly n done; on several, each
// item whole (both keywords or none) and the summary counting exactly
// those that carry them.
TEST_F(EngineRuns, CancellationStopsBetweenWholeItems) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(dir().makeFile("many" + std::to_string(i) + ".jpg", "image"));
  }
  // Borrows from files, which must not grow or change from here on.
  const auto paths = pointers(files);
  const char *words[] = {"One", "Two"};
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    // Clears what the round before left behind, since the check counts the files that carry
    // keywords. In the first round there is nothing to remove, so the outcome is not looked at.
    for (const auto &path : files) {
      ::removexattr(path.c_str(), kKeywords);
    }
    QZEdit edit = QZ_INIT_EDIT;
    edit.keywords = words;
    edit.count = 2;
    Heard heard;
    heard.cancelAfter = 7;
    QZRunOptions options = QZ_INIT_RUN_OPTIONS;
    options.threads = threads;
    options.cancelled = onCancelled;
    options.context = &heard;
    QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
    EXPECT_EQ(QZEditFiles(paths.data(), paths.size(), &edit, &options, onEdited, &heard, &summary),
              kQZStatusCancelled);
    EXPECT_TRUE(summary.cancelled);
    // Counts all 40 files even though the run stops early; how far it got is in done.
    EXPECT_EQ(summary.items, files.size());
    size_t carrying = 0;
    for (const auto &path : files) {
      const auto stored = storedSet(path);
      // One keyword without the other would mean that the stop fell in the middle of an item.
      EXPECT_TRUE(stored.empty() || stored == (std::set<std::string>{"One", "Two"})) << path;
      carrying += stored.empty() ? 0 : 1;
    }
    // The number is taken from the files themselves, so a summary that counted an unfinished item
    // or forgot a finished one would not match.
    EXPECT_EQ(summary.done, carrying);
    EXPECT_EQ(summary.changed, carrying);
    EXPECT_EQ(heard.edited, carrying);
    if (threads == 1) {
      // A single worker asks between two items, so it sees the seventh result before it takes an
      // eighth file.
      EXPECT_EQ(carrying, 7u);
    } else {
      // Other workers may be busy with an item when the seventh is told and still finish it. There
      // can be more than seven, but not all 40.
      EXPECT_GE(carrying, 7u);
      EXPECT_LT(carrying, files.size());
    }
  }
}

TEST_F(EngineRuns, BulkEditsOfEachKind) {
  const std::string a = top + "/a.jpg";
  const std::string b = top + "/b.jpg";
  // The two spellings and positions differ, so the single old keyword has to match both, and New
  // has to take the place of the one it replaces.
  setRawXattr(a, kKeywords, "Old;x;");
  setRawXattr(b, kKeywords, "y;OLD;");
  const char *paths[] = {a.c_str(), b.c_str()};
  const char *olds[] = {"old"};
  QZEdit edit = QZ_INIT_EDIT;
  edit.kind = kQZEditRename;
  edit.keywords = olds;
  edit.count = 1;
  edit.newKeyword = "New";
  QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
  ASSERT_EQ(QZEditFiles(paths, 2, &edit, nullptr, nullptr, nullptr, &summary), kQZStatusOK);
  EXPECT_EQ(rawXattr(a, kKeywords), "New;x;");
  EXPECT_EQ(rawXattr(b, kKeywords), "y;New;");
  EXPECT_EQ(summary.changed, 2u);
  QZEdit clear = QZ_INIT_EDIT;
  clear.kind = kQZEditClear;
  // Both callbacks and the summary may be null together.
  ASSERT_EQ(QZEditFiles(paths, 2, &clear, nullptr, nullptr, nullptr, nullptr), kQZStatusOK);
  EXPECT_EQ(rawXattr(a, kKeywords), std::nullopt);
  // The fast way: straight to the kit for keywords its own test decides.
  const char *words[] = {"Sun", "Moon"};
  QZEdit fast = QZ_INIT_EDIT;
  fast.keywords = words;
  fast.count = 2;
  fast.flags = kQZEditFast;
  ASSERT_EQ(QZEditFiles(paths, 2, &fast, nullptr, nullptr, nullptr, nullptr), kQZStatusOK);
  // The second run meets files that already carry both keywords and must not store them twice.
  ASSERT_EQ(QZEditFiles(paths, 2, &fast, nullptr, nullptr, nullptr, nullptr), kQZStatusOK);
  EXPECT_EQ(rawXattr(b, kKeywords), "Sun;Moon;");
  // The same edit is used again. With a count of 1 it covers just the first word, so Sun goes and
  // Moon stays.
  fast.kind = kQZEditRemove;
  fast.count = 1;
  ASSERT_EQ(QZEditFiles(paths, 2, &fast, nullptr, nullptr, nullptr, nullptr), kQZStatusOK);
  EXPECT_EQ(rawXattr(a, kKeywords), "Moon;");
  // A bad edit is refused before any file is touched.
  QZEdit bad = QZ_INIT_EDIT;
  // One unusable keyword refuses the run as a whole, and no item is told as failed.
  const char *empty[] = {""};
  bad.keywords = empty;
  bad.count = 1;
  EXPECT_EQ(QZEditFiles(paths, 2, &bad, nullptr, nullptr, nullptr, nullptr),
            kQZStatusInvalidKeyword);
  QZRunOptions small = QZ_INIT_RUN_OPTIONS;
  small.size = 1;
  EXPECT_EQ(QZEditFiles(paths, 2, &fast, &small, nullptr, nullptr, nullptr),
            kQZStatusInvalidArgument);
  // Unchanged after both refused runs, the second of which would have removed Sun.
  EXPECT_EQ(rawXattr(a, kKeywords), "Moon;");
}

// The summary says whether a fast edit went straight to the kit: only
// then are the results' lists empty with changed set on a file that
// already carried the keyword, as a host that counts the files tagged must
// know.
TEST_F(EngineRuns, TheSummarySaysWhenAFastEditWentStraightToTheKit) {
  const std::string a = top + "/a.jpg";
  const char *paths[] = {a.c_str()};
  const struct {
    QZEditKind kind;
    const char *keyword;
    unsigned flags;
    bool direct;
  } cases[] = {
      {kQZEditAdd, "Sun", kQZEditFast, true},
      {kQZEditRemove, "Sun", kQZEditFast, true},
      {kQZEditAdd, "Sun", 0, false},
      {kQZEditAdd, "Sun", kQZEditFast | kQZEditDryRun, false},
      // A composed letter: the kit's test is not asked to decide.
      {kQZEditAdd, "Caf\xC3\xA9", kQZEditFast, false},
      {kQZEditRemove, "Caf\xC3\xA9", kQZEditFast, false},
      {kQZEditSet, "Sun", kQZEditFast, false},
  };
  for (const auto &c : cases) {
    // Starts every case with exactly the keyword it names, so an add has nothing to do and a
    // remove has.
    setRawXattr(a, kKeywords, std::string(c.keyword) + ";");
    const char *words[] = {c.keyword};
    QZEdit edit = QZ_INIT_EDIT;
    edit.kind = c.kind;
    edit.keywords = words;
    edit.count = 1;
    edit.flags = c.flags;
    struct Seen {
      bool changed = false;
      size_t added = 0;
    } seen;
    // Reads the result without a null check, which holds here because the one path is an existing
    // file and the edit succeeds.
    const auto onResult = [](void *context, const char *, QZStatus, const QZEditResult *result) {
      auto &s = *static_cast<Seen *>(context);
      s.changed = result->changed;
      s.added = result->added.count;
    };
    QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
    // Preset to the opposite of what is expected, so an engine that left the field alone would
    // fail the check.
    summary.direct = !c.direct;
    ASSERT_EQ(QZEditFiles(paths, 1, &edit, nullptr, onResult, &seen, &summary), kQZStatusOK)
        << c.keyword << " " << c.kind;
    EXPECT_EQ(summary.direct, c.direct) << c.keyword << " " << c.kind << " " << c.flags;
    if (c.kind == kQZEditAdd) {
      // The file carried the keyword already: only the straight way says
      // changed.
      EXPECT_EQ(seen.changed, c.direct) << c.keyword << " " << c.flags;
      EXPECT_EQ(seen.added, 0u);
    }
  }
  // A host built before the field was there: the engine writes no further
  // than the size it was given.
  struct {
    QZRunSummary summary;
  } old{};
  // The size such a host would pass: everything in front of the newer field.
  const size_t before = offsetof(QZRunSummary, direct);
  // A fill pattern makes any write beyond the given size visible. The size has to be set after it,
  // or the fill would overwrite it.
  std::memset(&old, 0xAB, sizeof old);
  old.summary.size = before;
  const char *words[] = {"Sun"};
  QZEdit edit = QZ_INIT_EDIT;
  edit.keywords = words;
  edit.count = 1;
  edit.flags = kQZEditFast;
  ASSERT_EQ(QZEditFiles(paths, 1, &edit, nullptr, nullptr, nullptr, &old.summary), kQZStatusOK);
  // Shows that the engine did fill the part it was given, so the untouched bytes below are not
  // merely the sign of a summary it ignored.
  EXPECT_EQ(old.summary.items, 1u);
  const auto *bytes = reinterpret_cast<const unsigned char *>(&old.summary);
  // Covers the direct field and all that follows it to the end of the struct.
  for (size_t i = before; i < sizeof old.summary; ++i) {
    EXPECT_EQ(bytes[i], 0xAB) << i;
  }
}

// Reads the file with Python and splits its output into lines. print ends each keyword with a
// newline, so after "Bar\n" the start equals the length and the loop stops without an empty last
// entry.
std::vector<std::string> listKeywords(const std::string &prefs) {
  const std::string out =
      qz::test::pythonOutput("import plistlib,sys\n"
                             "d=plistlib.load(open(sys.argv[1],'rb'))\n"
                             "for e in d.get('CustomKeywords',[]): print(e.get('Keyword'))\n",
                             {prefs});
  std::vector<std::string> keywords;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    keywords.push_back(out.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return keywords;
}

TEST_F(EngineRuns, RenameEverywhereRenamesTheListEntryAndTheFiles) {
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  // Puts the decomposed spelling into the list, the same form the file gets below.
  ASSERT_TRUE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      qz::handlertest::str(kCafeNFD).get(), qz::handlertest::str("album-1").get(), true, true, true,
      nullptr));
  const std::string a = top + "/a.jpg";
  setRawXattr(a, kKeywords, "x;" + kCafeNFD + ";");
  // Composed and in capitals, so it equals neither the list entry nor the stored keyword byte for
  // byte. Both have to be found by comparison without case and composition.
  const char *olds[] = {"CAF\xc3\x89"};
  const char *paths[] = {top.c_str()};
  QZRunOptions options = QZ_INIT_RUN_OPTIONS;
  options.recursive = true;
  QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
  ASSERT_EQ(QZRenameEverywhere(olds, 1, "Bar", paths, 1, &options, nullptr, nullptr, &summary),
            kQZStatusOK);
  EXPECT_EQ(rawXattr(a, kKeywords), "x;Bar;");
  EXPECT_EQ(summary.changed, 1u);
  // The recursive walk meets four files: a.jpg is changed, and b.jpg, c.jpg and d.jpg do not carry
  // the keyword.
  EXPECT_EQ(summary.unchanged, 3u);
  // Read back from the file on disk, so the renamed entry must have been saved and not just
  // changed in memory.
  const auto keywords = listKeywords(process.prefsPath());
  EXPECT_NE(std::find(keywords.begin(), keywords.end(), "Bar"), keywords.end());
  // The old entry must be gone; adding Bar beside it would not be a rename.
  EXPECT_EQ(std::find(keywords.begin(), keywords.end(), kCafeNFD), keywords.end());
}

// What QZRunFiles' callbacks heard.
struct Jobs {
  std::mutex mutex;
  std::vector<std::pair<std::string, size_t>> items;  // path, index
  std::vector<std::pair<std::string, int>> walkFailures;
  std::atomic<int> running{0};
  bool overlapped = false;
  size_t cancelAfter = SIZE_MAX;
  std::optional<std::string> failWith;  // the job fails the item at this path
  // The total progress told before the first job, or SIZE_MAX.
  size_t totalBeforeFirst = SIZE_MAX;
  // onJobProgress keeps the latest total here, and onJob copies it when the first item arrives.
  size_t lastTotal = 0;
};

QZStatus onJob(void *context, const char *path, size_t index) {
  auto &jobs = *static_cast<Jobs *>(context);
  if (jobs.running.fetch_add(1) != 0) {
    jobs.overlapped = true;
  }
  // Gives other threads a chance to enter while this job still counts as running, so an overlap is
  // more likely to be noticed.
  std::this_thread::yield();
  {
    const std::lock_guard<std::mutex> guard(jobs.mutex);
    // Looked at before the item is stored, so this is true for the first job alone.
    if (jobs.items.empty()) {
      jobs.totalBeforeFirst = jobs.lastTotal;
    }
    jobs.items.emplace_back(path, index);
  }
  jobs.running.fetch_sub(1);
  // An empty optional equals no string, so without failWith every job succeeds.
  return jobs.failWith == std::string(path) ? kQZStatusIOError : kQZStatusOK;
}

void onWalkFailed(void *context, const char *path, QZStatus status, int errorNumber) {
  auto &jobs = *static_cast<Jobs *>(context);
  const std::lock_guard<std::mutex> guard(jobs.mutex);
  jobs.walkFailures.emplace_back(path, errorNumber);
  // A host may look at errno itself, so it must still hold the error when the callback runs.
  EXPECT_EQ(errno, errorNumber);
  EXPECT_EQ(status, QZStatusFromErrno(errorNumber));
}

void onJobProgress(void *context, size_t, size_t total) {
  auto &jobs = *static_cast<Jobs *>(context);
  const std::lock_guard<std::mutex> guard(jobs.mutex);
  jobs.lastTotal = total;
}

bool onJobCancelled(void *context) {
  auto &jobs = *static_cast<Jobs *>(context);
  const std::lock_guard<std::mutex> guard(jobs.mutex);
  // Counts the jobs that have recorded their item, so a limit of 7 stops the run once seven are
  // in.
  return jobs.items.size() >= jobs.cancelAfter;
}

TEST_F(EngineRuns, RunFilesGivesEachItemOfTheWalkToTheJob) {
  struct Case {
    const char *name;
    bool recursive, folders, sidecars;
    std::vector<std::string> items;  // below top, "" for top itself
  } cases[] = {
      {"folder itself", false, false, false, {""}},
      {"files below", true, false, false, {"/a.jpg", "/b.jpg", "/sub/c.jpg", "/sub/deeper/d.jpg"}},
      {"sidecars too",
       true,
       false,
       true,
       {"/a.jpg", "/b.XMP", "/b.jpg", "/sub/c.jpg", "/sub/deeper/d.jpg"}},
      {"folders and sidecars",
       true,
       true,
       true,
       {"", "/a.jpg", "/b.XMP", "/b.jpg", "/sub", "/sub/c.jpg", "/sub/deeper",
        "/sub/deeper/d.jpg"}},
  };
  for (const auto &c : cases) {
    // The same items and indexes are expected both ways; the pool is free only in the order in
    // which it runs them.
    for (const bool ordered : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ordered ? ", ordered" : ", on the pool"));
      std::vector<std::pair<std::string, size_t>> expected;
      for (const auto &item : c.items) {
        // The size is taken before the new entry goes in, so the indexes run 0, 1, 2 in walk
        // order.
        expected.emplace_back(top + item, expected.size());
      }
      Jobs jobs;
      QZRunOptions options = QZ_INIT_RUN_OPTIONS;
      options.recursive = c.recursive;
      options.withFolders = c.folders;
      options.withSidecars = c.sidecars;
      options.ordered = ordered;
      options.threads = 4;
      options.progress = onJobProgress;
      options.context = &jobs;
      QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
      const char *paths[] = {top.c_str()};
      ASSERT_EQ(QZRunFiles(paths, 1, &options, onJob, onWalkFailed, &jobs, &summary), kQZStatusOK);
      // On the pool the jobs arrive in any order. Sorting by index makes the lists comparable and
      // still shows a path that came with the wrong index.
      if (!ordered) {
        std::sort(jobs.items.begin(), jobs.items.end(),
                  [](const auto &a, const auto &b) { return a.second < b.second; });
      }
      EXPECT_EQ(jobs.items, expected);
      if (ordered) {
        EXPECT_FALSE(jobs.overlapped);
      }
      // The full number of items is known before the first job starts, so the walk must be
      // finished by then.
      EXPECT_EQ(jobs.totalBeforeFirst, expected.size());
      EXPECT_TRUE(jobs.walkFailures.empty());
      EXPECT_EQ(summary.items, expected.size());
      EXPECT_EQ(summary.done, expected.size());
      EXPECT_EQ(summary.failed, 0u);
    }
  }
  // A path named is given as it is, be it a sidecar, a link or not there.
  const std::string named[] = {top + "/b.XMP", top + "/link.jpg", "", dir() / "missing"};
  Jobs jobs;
  QZRunOptions options = QZ_INIT_RUN_OPTIONS;
  // Paths given by name are not filtered by the walk's rules: the sidecar comes through without
  // withSidecars and the link is not skipped.
  options.recursive = true;
  options.ordered = true;
  const char *paths[] = {named[0].c_str(), named[1].c_str(), named[2].c_str(), named[3].c_str()};
  // The run is OK despite the empty and the missing path, because success is for the job to decide
  // and onJob accepts them.
  ASSERT_EQ(QZRunFiles(paths, 4, &options, onJob, nullptr, &jobs, nullptr), kQZStatusOK);
  ASSERT_EQ(jobs.items.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(jobs.items[i], std::make_pair(named[i], i));
  }
  // Without a job there is nothing to run, so null is refused here, unlike the callback for walk
  // failures.
  EXPECT_EQ(QZRunFiles(paths, 4, &options, nullptr, nullptr, &jobs, nullptr),
            kQZStatusInvalidArgument);
}

TEST_F(EngineRuns, RunFilesStopsAfterExactlyTheItemsDoneAndTellsFailures) {
  std::vector<std::string> files;
  for (int i = 0; i < 30; ++i) {
    files.push_back(dir().makeFile("job" + std::to_string(i) + ".jpg", "image"));
  }
  const auto paths = pointers(files);
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered);
    Jobs jobs;
    jobs.cancelAfter = 7;
    QZRunOptions options = QZ_INIT_RUN_OPTIONS;
    options.ordered = ordered;
    // Both ways run one job at a time, the ordered run although it is offered four threads. That
    // is what makes exactly seven a sure number.
    options.threads = ordered ? 4 : 1;
    options.cancelled = onJobCancelled;
    options.context = &jobs;
    QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
    EXPECT_EQ(QZRunFiles(paths.data(), paths.size(), &options, onJob, nullptr, &jobs, &summary),
              kQZStatusCancelled);
    EXPECT_TRUE(summary.cancelled);
    EXPECT_EQ(summary.items, files.size());
    EXPECT_EQ(summary.done, 7u);
    ASSERT_EQ(jobs.items.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
      // The seven are the first seven files in the order given, each with its own index.
      EXPECT_EQ(jobs.items[i], std::make_pair(files[i], i));
    }
  }
  // A job's failure counts the item and the run.
  Jobs failing;
  failing.failWith = files[3];
  QZRunSummary summary = QZ_INIT_RUN_SUMMARY;
  // Null options are allowed and mean the defaults.
  EXPECT_EQ(QZRunFiles(paths.data(), paths.size(), nullptr, onJob, nullptr, &failing, &summary),
            kQZStatusSomeFailed);
  // A failed item counts as done too: of 30 done, 1 failed and 29 are unchanged, which is where
  // items go whose job succeeded.
  EXPECT_EQ(summary.done, files.size());
  EXPECT_EQ(summary.failed, 1u);
  EXPECT_EQ(summary.unchanged, files.size() - 1);
  // A folder the walk may not read is told to failed, and is no item.
  const std::string locked = dir().makeDir("locked");
  dir().makeFile("locked/e.jpg", "image");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const int rc = qz::test::runUnprivileged([&] {
    Jobs unprivileged;
    QZRunOptions walk = QZ_INIT_RUN_OPTIONS;
    walk.recursive = true;
    // With folders wanted, the locked folder is itself an item and reaches the job, although it
    // cannot be listed. So the run ends as partly failed from the walk alone, with one item and
    // none failed.
    walk.withFolders = true;
    const char *roots[] = {locked.c_str()};
    QZRunSummary s = QZ_INIT_RUN_SUMMARY;
    const QZStatus status = QZRunFiles(roots, 1, &walk, onJob, onWalkFailed, &unprivileged, &s);
    const bool ok = status == kQZStatusSomeFailed && unprivileged.walkFailures.size() == 1 &&
                    unprivileged.walkFailures[0] == std::make_pair(locked, int{EACCES}) &&
                    unprivileged.items.size() == 1 && unprivileged.items[0].first == locked &&
                    s.items == 1 && s.failed == 0;
    return ok ? 0 : 1;
  });
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qz::enginetest

// A host's own pool is sized as the engine sizes its: by what is asked,
// the items, the processors and the open descriptors the process may have.
TEST(EngineThreads, APoolIsSizedByItemsProcessorsAndDescriptors) {
  // hardware_concurrency may return 0 when the number is not known, so at least one is assumed.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    const char *name;
    size_t items;
    unsigned wanted;
    unsigned expected;
  } cases[] = {
      {"no items still takes one", 0, 0, 1},
      {"one item", 1, 8, 1},
      {"as many as asked", 100, 3, 3},
      {"one for each processor by default", 100000, 0, std::min(cores, 64u)},
      {"a few for each processor at most", 100000, 100000, std::min(4 * cores, 256u)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QZRunThreadsFor(c.items, c.wanted, 1 << 20), c.expected);
  }
  // Few descriptors: each worker keeps a few, the process 32.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
  // back without special rights.
  struct rlimit few = saved;
  // Leaves room for exactly two workers after the 32 of the process, so the eight asked for must
  // come down to 2.
  few.rlim_cur = 32 + 2 * (2 * QZ_ITEM_LOCK_DESCRIPTORS + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  const unsigned withFew = QZRunThreadsFor(1000, 8, 1 << 20);
  // Less than the process keeps for itself. Nothing is left to share out, and the answer must
  // still be one worker.
  few.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  const unsigned withNone = QZRunThreadsFor(1000, 8, 1 << 20);
  // Put back before the results are checked, so a failing check and the tests after it run under
  // the usual limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(withFew, 2u);
  EXPECT_EQ(withNone, 1u);
}

// A keyword preferences file that cannot be read as a keyword list is never
// replaced unread: the first write keeps it beside the file, or writes
// nothing. Also what the edit lock and the new file's mode and owner are
// made of. Checked with independent readers (lstat, readlink, plistlib).
#include "HandlerTestSupport.h"
#include "keyword_handler/KeywordListStatus.h"

#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::handlertest {
namespace {

namespace fs = std::filesystem;

constexpr const char *kPrefsName = "com.qz.Tessaly.keywords.plist";

std::string prefsFolder(const HandlerProcess &process) {
  return process.home() + "/Library/Preferences";
}

// The names of the files kept aside, sorted.
std::set<std::string> keptNames(const HandlerProcess &process) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(prefsFolder(process))) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(std::string(kPrefsName) + ".unreadable-", 0) == 0) {
      names.insert(name);
    }
  }
  return names;
}

bool addKeyword(QZKeywordHandler &handler, const std::string &keyword) {
  return handler.addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str(keyword).get(), str("album." + keyword).get(), true, true, true, nullptr);
}

std::string keptAsidePath() {
  const auto kept = qz::adopt(QZKeywordListCopyKeptAsidePath());
  return kept ? qz::toUTF8(kept.get()) : "<none>";
}

// A binary property list whose top dictionary's "CustomKeywords" is an
// array that holds the dictionary itself.
std::string binaryListWithACycle() {
  std::string bytes = "bplist00";
  const size_t dict = bytes.size();
  bytes += "\xD1\x01\x02";  // {object 1: object 2}
  const size_t key = bytes.size();
  bytes += "\x5E";  // an ASCII string of 14 bytes
  bytes += "CustomKeywords";
  const size_t array = bytes.size();
  bytes += std::string("\xA1\x00", 2);  // [object 0]
  const size_t table = bytes.size();
  bytes += static_cast<char>(dict);
  bytes += static_cast<char>(key);
  bytes += static_cast<char>(array);
  std::string trailer(32, '\0');
  trailer[6] = 1;   // offset size
  trailer[7] = 1;   // reference size
  trailer[15] = 3;  // objects
  trailer[23] = 0;  // top object
  trailer[31] = static_cast<char>(table);
  return bytes + trailer;
}

std::string deeplyNested(int levels) {
  std::string xml = "<plist version=\"1.0\"><dict><key>CustomKeywords</key>";
  for (int i = 0; i < levels; ++i) {
    xml += "<array>";
  }
  for (int i = 0; i < levels; ++i) {
    xml += "</array>";
  }
  return xml + "</dict></plist>";
}

// Each kind of file that is there but is no keyword list: queries see no
// stored list and leave it alone; the next edit keeps it aside under a name
// of its own (never over one kept before), then writes the new list.
TEST(UnreadableKeywordList, IsKeptAsideBeforeTheFirstWriteAndNeverOverwritten) {
  ::alarm(120);  // a read that blocks (on a FIFO) fails the test instead of hanging it
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  const std::string fifo = process.scratch() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = process.scratch() / "big";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t{256} << 20) + 1), 0);  // one byte over the limit, sparse
    ::close(fd);
  }
  const struct Case {
    const char *name;
    std::string bytes;   // the file's content, or
    std::string linkTo;  // a symbolic link's target
  } cases[] = {
      {"junk", "junk\n", ""},
      {"a value the reader refuses",
       "<plist version=\"1.0\"><dict><key>CustomKeywords</key><array><dict><key>Keyword</key>"
       "<string>a&#1;b</string></dict></array></dict></plist>",
       ""},
      {"a binary list with a cycle", binaryListWithACycle(), ""},
      {"nesting past the limit", deeplyNested(300), ""},
      {"CustomKeywords that is no array",
       "<plist version=\"1.0\"><dict><key>CustomKeywords</key><string>Mine</string></dict></plist>",
       ""},
      {"a link to /dev/zero", "", "/dev/zero"},
      {"a link to a FIFO", "", fifo},
      {"a link to a file over the size limit", "", big},
  };
  std::set<std::string> kept;
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(process.prefsPath());
    if (c.linkTo.empty()) {
      writeFile(process.prefsPath(), c.bytes);
    } else {
      fs::create_symlink(c.linkTo, process.prefsPath());
    }
    EXPECT_FALSE(handler->getCustomKeywords());
    EXPECT_FALSE(handler->viewableKeywords());

    const std::string keyword = "Kept" + std::to_string(++n);
    ASSERT_TRUE(addKeyword(*handler, keyword));
    EXPECT_EQ(storedField(process, "Keyword"), std::vector<std::string>{"\"" + keyword + "\""});
    struct stat st {};
    ASSERT_EQ(::lstat(process.prefsPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600U) << "the mode of what the old path led to";

    // Exactly one more kept file, the one the side channel names, holding
    // what was there.
    const auto now = keptNames(process);
    ASSERT_EQ(now.size(), kept.size() + 1);
    std::string added;
    for (const auto &name : now) {
      if (!kept.count(name)) {
        added = name;
      }
    }
    kept = now;
    EXPECT_TRUE(std::regex_match(
        added, std::regex(std::string(kPrefsName) + "\\.unreadable-\\d{8}T\\d{6}(-\\d+)?")))
        << added;
    const std::string keptPath = prefsFolder(process) + "/" + added;
    EXPECT_EQ(keptAsidePath(), keptPath);
    if (c.linkTo.empty()) {
      EXPECT_EQ(fileBytes(keptPath), c.bytes);
    } else {
      EXPECT_TRUE(fs::is_symlink(keptPath));
      EXPECT_EQ(fs::read_symlink(keptPath), c.linkTo);
    }
    int error = -1;
    EXPECT_EQ(QZKeywordListLastWriteOutcome(&error), kQZKeywordListWritten);
    EXPECT_EQ(error, 0);
  }
  // A readable list is no longer kept aside: the next edit just writes.
  ASSERT_TRUE(addKeyword(*handler, "Plain"));
  EXPECT_EQ(keptNames(process), kept);
  ::alarm(0);
}

// A readable dictionary without a list is replaced as designed (its other
// keys go), and a missing file is simply written: nothing is kept for them.
TEST(UnreadableKeywordList, ReadableFilesAndMissingOnesAreNotKept) {
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(addKeyword(*handler, "First"));
  plistlibWrite(process.prefsPath(), {{"Other", 1}}, "xml");
  ASSERT_TRUE(addKeyword(*handler, "Second"));
  EXPECT_EQ(plistlibRead(process.prefsPath()), json({{"CustomKeywords",
                                                      {{{"Keyword", "Second"},
                                                        {"AlbumID", "album.Second"},
                                                        {"Deletable", true},
                                                        {"Visible", true},
                                                        {"Markable", true},
                                                        {"Localized", "Second"}}}}}));
  EXPECT_TRUE(keptNames(process).empty());
  EXPECT_EQ(keptAsidePath(), "<none>");
}

// The preferences folder belongs to the unprivileged user the children run
// as (the test's own user when it is not root).
void giveHomeToTheUnprivilegedUser(const HandlerProcess &process) {
  for (const std::string &path : std::vector<std::string>{
           process.home(), process.home() + "/Library", prefsFolder(process)}) {
    ASSERT_EQ(::chown(path.c_str(), qz::test::unprivilegedUid(), qz::test::unprivilegedGid()), 0);
  }
}

// A file that is there but cannot be opened (no permission) may hold a
// good list: the edit answers false and writes nothing, and the file stays
// where it is, neither replaced nor kept aside.
TEST(UnreadableKeywordList, AFileTheUserCannotReadIsLeftWhereItIsAndTheEditFails) {
  HandlerProcess process(Kit::None);
  giveHomeToTheUnprivilegedUser(process);
  const std::string old = "<plist version=\"1.0\"><dict><key>CustomKeywords</key><array><dict>"
                          "<key>Keyword</key><string>MyPrecious</string></dict></array></dict>"
                          "</plist>";
  writeFile(process.prefsPath(), old);
  ASSERT_EQ(::chmod(process.prefsPath().c_str(), 0), 0);
  const int rc = qz::test::runUnprivileged([&] {
    QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
    if (handler == nullptr || handler->getCustomKeywords()) {
      return 10;
    }
    if (addKeyword(*handler, "Kept1")) {
      return 11;
    }
    int error = 0;
    if (QZKeywordListLastWriteOutcome(&error) != kQZKeywordListNotRead || error != EACCES) {
      return 12;
    }
    // The list as a read-only command sees it: none, and why.
    Boolean unreadable = true;
    errno = 0;
    if (qz::adopt(QZKeywordListCopyAsSetUp(&unreadable)) || errno != EACCES || unreadable) {
      return 13;
    }
    return keptAsidePath() == "<none>" ? 0 : 14;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(keptNames(process).empty());
  struct stat st {};
  ASSERT_EQ(::lstat(process.prefsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0U) << "left as it was";
  ASSERT_EQ(::chmod(process.prefsPath().c_str(), 0600), 0);
  EXPECT_EQ(fileBytes(process.prefsPath()), old);
}

// With every descriptor but one in use (RLIMIT_NOFILE), the edit's lock
// takes the last and the list cannot be opened: the edit answers false
// with EMFILE and leaves the list as it is; once descriptors are free again
// the next edit keeps the user's keywords.
TEST(UnreadableKeywordList, ADescriptorLimitFailsTheEditAndLosesNothing) {
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(addKeyword(*handler, "MyPrecious"));
  const auto before = fileBytes(process.prefsPath());
  const int rc = qz::test::runInChild(
      [&] {
        // The limit just above the descriptors open now, all but the one
        // below the limit taken.
        int highest = 2;
        for (int fd = 3; fd < 4096; ++fd) {
          if (::fcntl(fd, F_GETFD) != -1) {
            highest = fd;
          }
        }
        const rlim_t limit = static_cast<rlim_t>(highest) + 8;
        const struct rlimit small { limit, limit };
        if (::setrlimit(RLIMIT_NOFILE, &small) != 0) {
          return 20;
        }
        std::vector<int> fillers;
        for (;;) {
          const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            break;
          }
          fillers.push_back(fd);
        }
        if (errno != EMFILE || fillers.empty()) {
          return 21;
        }
        ::close(fillers.back());  // room for the lock alone
        fillers.pop_back();
        if (addKeyword(*handler, "Lost")) {
          return 22;
        }
        int error = 0;
        if (QZKeywordListLastWriteOutcome(&error) != kQZKeywordListNotRead || error != EMFILE) {
          return 23;
        }
        for (const int fd : fillers) {
          ::close(fd);
        }
        if (!addKeyword(*handler, "Later")) {
          return 24;
        }
        return keptAsidePath() == "<none>" ? 0 : 25;
      },
      false);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(keptNames(process).empty());
  EXPECT_EQ(storedField(process, "Keyword"),
            (std::vector<std::string>{"\"MyPrecious\"", "\"Later\""}));
  EXPECT_NE(before, fileBytes(process.prefsPath()));
}

TEST(UnreadableKeywordList, WhereItCannotBeKeptNothingIsWrittenAndTheEditAnswersFalse) {
  HandlerProcess process(Kit::None);
  giveHomeToTheUnprivilegedUser(process);
  writeFile(process.prefsPath(), "junk\n");
  writeFile(process.lockPath(), "");
  ASSERT_EQ(
      ::chown(process.lockPath().c_str(), qz::test::unprivilegedUid(), qz::test::unprivilegedGid()),
      0);
  ASSERT_EQ(::chmod(prefsFolder(process).c_str(), 0555), 0);
  const int rc = qz::test::runUnprivileged([&] {
    QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
    if (handler == nullptr) {
      return 10;
    }
    if (addKeyword(*handler, "Lost")) {
      return 11;
    }
    int error = 0;
    if (QZKeywordListLastWriteOutcome(&error) != kQZKeywordListNotKeptAside || error != EACCES) {
      return 12;
    }
    handler->restoreFactoryDefaults();  // no kit: nothing to write, nothing tried
    handler->setKeywords(list(json::array()).get());
    if (QZKeywordListLastWriteOutcome(nullptr) != kQZKeywordListNotKeptAside) {
      return 13;
    }
    return keptAsidePath() == "<none>" ? 0 : 14;
  });
  ::chmod(prefsFolder(process).c_str(), 0755);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(fileBytes(process.prefsPath()), "junk\n");
  EXPECT_TRUE(keptNames(process).empty());
}

// Anything but a regular file at the lock's path stops every edit: nothing
// is written, the handler answers false, and the thing at the path is left
// alone (a link is not followed, nothing is made where it points).
TEST(KeywordListLock, AnythingButARegularFileStopsTheEdit) {
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(addKeyword(*handler, "Before"));
  const auto before = fileBytes(process.prefsPath());
  const std::string target = process.scratch() / "elsewhere";
  const struct Case {
    const char *name;
    std::function<void()> make;
    int error;
  } cases[] = {
      {"a symbolic link to nothing", [&] { fs::create_symlink(target, process.lockPath()); },
       ELOOP},
      {"a symbolic link to a file",
       [&] {
         writeFile(target, "");
         fs::create_symlink(target, process.lockPath());
       },
       ELOOP},
      {"a folder", [&] { fs::create_directory(process.lockPath()); }, EISDIR},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(process.lockPath().c_str(), 0600), 0); }, EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(process.lockPath());
    fs::remove(target);
    c.make();
    EXPECT_FALSE(addKeyword(*handler, "Unlocked"));
    int error = 0;
    EXPECT_EQ(QZKeywordListLastWriteOutcome(&error), kQZKeywordListNotLocked);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(handler->removeKeyword(str("Before").get()));
    handler->setVisible_forKeyword(false, str("Before").get());
    handler->setKeywords(list(json::array()).get());
    EXPECT_EQ(fileBytes(process.prefsPath()), before);
    EXPECT_EQ(fileBytes(target), std::string(c.name).find("to a file") != std::string::npos
                                     ? std::optional<std::string>("")
                                     : std::nullopt)
        << "nothing made or changed where the link points";
  }
  fs::remove_all(process.lockPath());
  EXPECT_TRUE(addKeyword(*handler, "After"));
  struct stat st {};
  ASSERT_EQ(::lstat(process.lockPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// The new file keeps the permission bits of the regular file it replaces,
// never a set-id or sticky bit, and never the mode of a device a link led to.
TEST(KeywordListFileMode, ComesOnlyFromARegularFileAndNeverCarriesSetIDBits) {
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  const std::string target = process.scratch() / "target.plist";
  const struct Case {
    const char *name;
    mode_t mode;  // of a regular file at the path (0: a link to /dev/zero)
    bool link;    // the path is a link to a regular file of that mode
    mode_t expected;
  } cases[] = {
      {"0644", 0644, false, 0644},
      {"4755", 04755, false, 0755},
      {"2770 and sticky", 03770, false, 0770},
      {"a link to a 4755 file", 04755, true, 0755},
      {"a link to /dev/zero (0666)", 0, true, 0600},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(process.prefsPath());
    const std::string file = c.link ? target : process.prefsPath();
    if (c.mode != 0) {
      handler->setKeywords(list(json::array()).get());
      if (c.link) {
        fs::rename(process.prefsPath(), target);
      }
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    if (c.link) {
      fs::create_symlink(c.mode != 0 ? target : "/dev/zero", process.prefsPath());
    }
    ASSERT_TRUE(handler->removeKeyword(str("x").get()) == false);
    struct stat st {};
    ASSERT_EQ(::lstat(process.prefsPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    ASSERT_TRUE(plistlibRead(process.prefsPath()));
  }
}

// After root added "ByRoot": the user, in a child of their own, finds it and
// adds "ByUser", and the list holds both.
void expectTheUserGoesOnEditing(HandlerProcess &process) {
  const int rc = qz::test::runUnprivileged([&] {
    QZKeywordHandler *own = QZKeywordHandler::sharedKeywordMarker();
    return own != nullptr && own->isKeywordPresent(str("ByRoot").get()) &&
                   addKeyword(*own, "ByUser")
               ? 0
               : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(storedField(process, "Keyword"),
            (std::vector<std::string>{"\"ByRoot\"", "\"ByUser\""}));
}

// Root editing a user's list (sudo keeping HOME) leaves it the user's.
TEST(KeywordListFileOwner, RootKeepsTheOwnerAndGroupOfTheFileItReplaces) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may give a file to another user; this test runs as uid "
                 << ::geteuid();
  }
  HandlerProcess process(Kit::None);
  giveHomeToTheUnprivilegedUser(process);
  plistlibWrite(process.prefsPath(), {{"CustomKeywords", json::array()}}, "xml");
  ASSERT_EQ(::chown(process.prefsPath().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(process.prefsPath().c_str(), 0640), 0);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(addKeyword(*handler, "ByRoot"));
  struct stat st {};
  ASSERT_EQ(::lstat(process.prefsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534U);
  EXPECT_EQ(st.st_gid, 65534U);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  // The lock file root made is the user's too: the user reads and edits
  // the list afterwards.
  ASSERT_EQ(::lstat(process.lockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534U);
  expectTheUserGoesOnEditing(process);
}

// Root making the user's first list (sudo keeping HOME): the folders, the
// list and its lock are the user's, who goes on editing it.
TEST(KeywordListFileOwner, RootMakesTheFirstListInAUsersHomeAsTheUsers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root may give a file to another user; this test runs as uid "
                 << ::geteuid();
  }
  HandlerProcess process(Kit::None);
  fs::remove_all(process.home() + "/Library");
  ASSERT_EQ(
      ::chown(process.home().c_str(), qz::test::unprivilegedUid(), qz::test::unprivilegedGid()), 0);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(addKeyword(*handler, "ByRoot"));
  for (const std::string &path : {process.home() + "/Library", prefsFolder(process),
                                  process.prefsPath(), process.lockPath()}) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, qz::test::unprivilegedUid());
    EXPECT_EQ(st.st_gid, qz::test::unprivilegedGid());
  }
  expectTheUserGoesOnEditing(process);
}

}  // namespace
}  // namespace qz::handlertest

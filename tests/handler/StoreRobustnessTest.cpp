// The keyword preferences file under stress: writers killed mid-write, a
// full file system, and edits from several processes and threads at once.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "HandlerTestSupport.h"

namespace qz::handlertest {
namespace {

json namedList(const std::string &prefix, int count) {
  json entries = json::array();
  for (int i = 0; i < count; ++i) {
    entries.push_back({{"Keyword", prefix + std::to_string(i)}, {"AlbumID", "a." + std::to_string(i)},
                       {"Visible", i % 2 == 0}, {"Localized", prefix + std::to_string(i)}});
  }
  return entries;
}

std::vector<std::string> keywordsOf(const json &entries) {
  std::vector<std::string> out;
  for (const auto &e : entries) {
    out.push_back(e["Keyword"]);
  }
  return out;
}

std::set<std::string> folderEntries(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(KeywordStoreRobustness, WriterKilledAtAnyMomentLeavesTheOldOrTheNewFileWhole) {
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  const json first = namedList("First", 300);
  const json second = namedList("Second", 300);
  const auto firstList = list(first);
  const auto secondList = list(second);
  handler->setKeywords(firstList.get());
  ASSERT_EQ(keywordsOf(storedEntries(process)), keywordsOf(first));

  // Kill moments spread over a few write times from the moment the writer
  // starts (which a loaded machine delays), so that some kills land before,
  // some during and some after a write.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {  // ends with the first list stored
    handler->setKeywords(i % 2 == 0 ? secondList.get() : firstList.get());
  }
  const auto writeTime = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start).count() / 4;
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> moment(0, 3 * writeTime);
  int sawFirst = 0;
  int sawSecond = 0;
  for (int round = 0; round < 40; ++round) {
    // Every fifth writer is killed only once it has finished one write, or
    // two (and waits): those rounds surely leave the second list, or the
    // first again.
    const int settledAfter = round % 10 == 4 ? 2 : round % 10 == 9 ? 1 : 0;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(report[0]);
      (void)!::write(report[1], "s", 1);
      for (int i = 0;; ++i) {
        handler->setKeywords(i % 2 == 0 ? secondList.get() : firstList.get());
        if (i + 1 == settledAfter) {
          (void)!::write(report[1], "w", 1);
          ::pause();
        }
      }
    }
    ::close(report[1]);
    bool told = qz::test::awaitByte(report[0], 's');
    if (told && settledAfter > 0) {
      told = qz::test::awaitByte(report[0], 'w');
    } else if (told) {
      ::usleep(static_cast<useconds_t>(moment(random)));
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(report[0]);
    ASSERT_TRUE(told) << "round " << round << ": the writer did not tell how far it came";
    const auto stored = handler->getCustomKeywords();
    ASSERT_TRUE(stored) << "round " << round << ": the file is not whole";
    const json entries = toJson(stored.get());
    if (entries == first) {
      EXPECT_NE(settledAfter, 1) << "round " << round << ": the finished write is not there";
      ++sawFirst;
    } else if (entries == second) {
      EXPECT_NE(settledAfter, 2) << "round " << round << ": the finished write is not there";
      ++sawSecond;
    } else {
      FAIL() << "round " << round << ": neither list";
    }
  }
  // Both outcomes happened: kills landed before and after writes finished.
  EXPECT_GT(sawFirst, 0);
  EXPECT_GT(sawSecond, 0);
  // An independent reader agrees, and the next write leaves nothing behind
  // but the file and its lock file.
  EXPECT_TRUE(plistlibRead(process.prefsPath()));
  handler->setKeywords(firstList.get());
  EXPECT_EQ(folderEntries(process.home() + "/Library/Preferences"),
            (std::set<std::string>{"com.qz.Tessaly.keywords.plist", "com.qz.Tessaly.keywords.plist.lock"}));
}

TEST(KeywordStoreRobustness, FullFileSystemLeavesTheOldFileAndTheAddFails) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a small file system needs root";
  }
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  handler->setKeywords(list(namedList("Old", 20)).get());
  const auto before = fileBytes(process.prefsPath());
  ASSERT_TRUE(before);
  const std::string folder = process.home() + "/Library/Preferences";
  const int rc = qz::test::runInChild(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
          return 77;
        }
        // The old file, its lock file, then filler up to the last byte.
        writeFile(process.prefsPath(), *before);
        writeFile(process.lockPath(), "");
        const int filler = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        while (::write(filler, block.data(), 1) > 0) {
        }
        ::close(filler);
        int failures = 0;
        failures += handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
            str("Moon").get(), str("a.moon").get(), true, true, true, nullptr);
        failures += handler->removeKeyword(str("Old1").get());
        failures += fileBytes(process.prefsPath()) != before;
        for (const auto &name : folderEntries(folder)) {
          failures += name != "filler" && name != "com.qz.Tessaly.keywords.plist" &&
                      name != "com.qz.Tessaly.keywords.plist.lock";
        }
        return failures;
      },
      false);
  if (rc == 77) {
    GTEST_SKIP() << "this machine allows no private tmpfs mount";
  }
  EXPECT_EQ(rc, 0) << "an edit answered success, or the old file or a temporary changed";
}

TEST(KeywordStoreRobustness, EditsFromManyProcessesAndThreadsLoseNothing) {
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  handler->setKeywords(list(json::array()).get());
  constexpr int kProcesses = 8;
  constexpr int kEach = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      for (int k = 0; k < kEach; ++k) {
        const auto keyword = str("P" + std::to_string(p) + "-" + std::to_string(k));
        failures += !handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
            keyword.get(), keyword.get(), true, true, true, nullptr);
      }
      ::_exit(failures);
    }
    children.push_back(child);
  }
  // Threads of this process edit beside them (each takes the lock through a
  // file of its own, so threads exclude each other as processes do).
  constexpr int kThreads = 2;
  constexpr int kEachThread = 10;
  std::vector<std::thread> threads;
  std::atomic<int> threadFailures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEachThread; ++k) {
        const auto keyword = str("T" + std::to_string(t) + "-" + std::to_string(k));
        threadFailures += !handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
            keyword.get(), keyword.get(), true, true, true, nullptr);
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's add failed";
  }
  EXPECT_EQ(threadFailures.load(), 0);
  const std::vector<std::string> stored = keywordsOf(storedEntries(process));
  const std::set<std::string> distinct(stored.begin(), stored.end());
  EXPECT_EQ(stored.size(), size_t{kProcesses * kEach + kThreads * kEachThread});
  EXPECT_EQ(distinct.size(), stored.size());
  // Each writer's keywords stay in the order it added them.
  for (int p = 0; p < kProcesses; ++p) {
    int next = 0;
    for (const auto &k : stored) {
      if (k.rfind("P" + std::to_string(p) + "-", 0) == 0) {
        EXPECT_EQ(k, "P" + std::to_string(p) + "-" + std::to_string(next++));
      }
    }
  }
}

}  // namespace
}  // namespace qz::handlertest

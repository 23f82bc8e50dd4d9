// qzkeywords and the keyword list, run as a user runs it: a list that cannot
// be read is kept and the user told, read commands write nothing, edits that
// did not persist say so, and many processes editing at once lose nothing.
// The files are checked with Python (os.stat, plistlib) as the independent
// reader.

#include "TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qz::test::CommandResult;
using qz::test::TempDir;

std::string tool() {
  return qz::test::toolPath();
}

// Every item under folder with its kind, mode, owner, size, mtime and a
// digest of its bytes, as os.lstat sees them.
std::string snapshot(const std::string &folder) {
  return qz::test::pythonOutput(R"(
import hashlib, os, stat, sys
for root, dirs, files in sorted(os.walk(sys.argv[1])):
    dirs.sort()
    for name in sorted(dirs + files):
        p = os.path.join(root, name)
        s = os.lstat(p)
        digest = ''
        if stat.S_ISREG(s.st_mode) and os.access(p, os.R_OK):
            digest = hashlib.sha256(open(p, 'rb').read()).hexdigest()
        print(os.path.relpath(p, sys.argv[1]), oct(s.st_mode), s.st_uid, s.st_size, s.st_mtime_ns, digest)
)",
                                {folder});
}

// The "Keyword" of every stored entry, one a line, as plistlib reads them.
std::string storedKeywords(const std::string &prefs) {
  return qz::test::pythonOutput(R"(
import plistlib, sys
for e in plistlib.load(open(sys.argv[1], 'rb'))['CustomKeywords']:
    print(e['Keyword'])
)",
                                {prefs});
}

class AKeywordListUser : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::access(tool().c_str(), X_OK), 0) << "qzkeywords is not built: " << tool();
    fs::create_directories(folder());
  }

  CommandResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), tool());
    env.emplace("HOME", home_.path());
    return qz::test::runCommand(args, env);
  }

  // The same, as the unprivileged user, who owns everything in the home
  // folder then (modes stay as they are).
  CommandResult runUnprivileged(const std::vector<std::string> &args) {
    qz::test::giveToUnprivilegedUser(home_.path());
    return qz::test::runCommandUnprivileged([&] { return run(args); });
  }

  std::string folder() const { return home_.path() + "/Library/Preferences"; }
  std::string prefs() const { return folder() + "/com.qz.Tessaly.keywords.plist"; }
  std::string kept(const std::string &err) const {
    // "... it was kept as PATH, and ..."
    const std::string marker = "it was kept as ";
    const size_t at = err.find(marker);
    if (at == std::string::npos) {
      return {};
    }
    const size_t from = at + marker.size();
    return err.substr(from, err.find(", and", from) - from);
  }

  TempDir home_{"cli-list-home"};
  TempDir scratch_{"cli-list-scratch"};
};

TEST_F(AKeywordListUser, KeepsAListItCannotReadAndSaysWhereOnce) {
  ASSERT_EQ(run({"keyword", "add", "MyPrecious"}).exitCode, 0);
  qz::test::writeFile(prefs(), "junk\n");
  const auto added = run({"keyword", "add", "Kept1"});
  EXPECT_EQ(added.exitCode, 0) << added.err;
  const std::string keptPath = kept(added.err);
  EXPECT_EQ(added.err, "qzkeywords: the keyword list " + prefs() +
                           " could not be read; it was kept as " + keptPath +
                           ", and a new list was started\n");
  EXPECT_EQ(keptPath.rfind(prefs() + ".unreadable-", 0), 0U) << keptPath;
  EXPECT_EQ(qz::test::readFile(keptPath), "junk\n");
  const std::string keywords = storedKeywords(prefs());
  EXPECT_NE(keywords.find("Favorites\n"), std::string::npos) << "the factory list, then";
  EXPECT_EQ(keywords.substr(keywords.size() - 6), "Kept1\n");
  // The new list reads: nothing more is kept, nothing more said.
  const auto next = run({"keyword", "add", "Kept2"});
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_EQ(next.err, "");
}

// A list that is there but cannot be read (here: no permission) may be a
// good one: the edit fails and says why, and the file stays where it is,
// neither replaced nor kept aside.
TEST_F(AKeywordListUser, LeavesAListTheUserCannotReadWhereItIsAndFailsTheEdit) {
  ASSERT_EQ(run({"keyword", "add", "MyPrecious"}).exitCode, 0);
  const std::string before = qz::test::readFile(prefs());
  ASSERT_EQ(::chmod(prefs().c_str(), 0), 0);
  const auto added = runUnprivileged({"keyword", "add", "Kept1"});
  EXPECT_EQ(added.exitCode, 3) << added.err;
  EXPECT_NE(added.err.find("the keyword list " + prefs() +
                           " cannot be read (permission denied); it was left as it is and "
                           "nothing was written"),
            std::string::npos)
      << added.err;
  EXPECT_EQ(kept(added.err), "") << added.err;
  const auto listed = runUnprivileged({"keywords", "--all"});
  EXPECT_EQ(listed.exitCode, 3) << "the factory list is not shown in place of the user's";
  EXPECT_EQ(listed.out, "");
  ASSERT_EQ(::chmod(prefs().c_str(), 0600), 0);
  EXPECT_EQ(qz::test::readFile(prefs()), before) << "the list is untouched";
  for (const auto &entry : fs::directory_iterator(folder())) {
    EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos)
        << entry.path();
  }
}

// Under every small limit on open descriptors (soft and hard alike, so
// that the tool cannot raise it), an edit of the keyword list either is
// stored with the user's keywords kept, or fails with a message and
// leaves the list exactly as it was: never a list kept aside and a new
// one started.
TEST_F(AKeywordListUser, ALimitOnOpenFilesNeverCostsTheList) {
  ASSERT_EQ(run({"keyword", "add", "MyPrecious"}).exitCode, 0);
  int stored = 0;
  int failed = 0;
  for (int limit = 4; limit <= 48; ++limit) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    const std::string before = qz::test::readFile(prefs());
    const std::string keyword = "Limit" + std::to_string(limit);
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    const auto added = qz::test::runCommand(
        {"prlimit", nofile, "--", tool(), "keyword", "add", keyword}, {{"HOME", home_.path()}});
    ASSERT_GE(added.exitCode, 0);
    EXPECT_LT(added.exitCode, 128) << "killed by a signal: " << added.err;
    for (const auto &entry : fs::directory_iterator(folder())) {
      ASSERT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos)
          << entry.path() << " kept aside: " << added.err;
    }
    const std::string keywords = storedKeywords(prefs());
    ASSERT_NE(keywords.find("MyPrecious\n"), std::string::npos) << added.err;
    if (added.exitCode == 0) {
      ++stored;
      EXPECT_NE(keywords.find(keyword + "\n"), std::string::npos);
    } else {
      ++failed;
      EXPECT_NE(added.err, "");
      EXPECT_EQ(qz::test::readFile(prefs()), before) << added.err;
    }
  }
  EXPECT_GT(stored, 0) << "no limit was large enough for the edit";
  EXPECT_GT(failed, 0) << "no limit was small enough to fail it";
}

TEST_F(AKeywordListUser, FailsAnEditThatCannotKeepTheUnreadableList) {
  qz::test::writeFile(prefs(), "junk\n");
  qz::test::writeFile(prefs() + ".lock", "");
  ASSERT_EQ(::chown((prefs() + ".lock").c_str(), qz::test::unprivilegedUid(),
                    qz::test::unprivilegedGid()),
            0);
  ASSERT_EQ(::chmod(folder().c_str(), 0555), 0);
  const auto added = runUnprivileged({"keyword", "add", "Kept1"});
  ::chmod(folder().c_str(), 0755);
  EXPECT_EQ(added.exitCode, 3);
  EXPECT_EQ(added.err, "qzkeywords: the keyword list " + prefs() +
                           " cannot be read and cannot be kept aside (permission denied); "
                           "nothing was written\n");
  EXPECT_EQ(qz::test::readFile(prefs()), "junk\n");
}

// keywords (each flag) and keyword info read the list as the first write
// would store it, and write nothing: not the list, not the lock file, not
// the preferences folder.
TEST_F(AKeywordListUser, ReadsTheListWithoutWritingAnything) {
  const std::vector<std::vector<std::string>> reads = {{"keywords"},
                                                       {"keywords", "--visible"},
                                                       {"keywords", "--markable"},
                                                       {"keywords", "--all"},
                                                       {"--json", "keywords", "--all"},
                                                       {"keyword", "info", "favorites"},
                                                       {"keyword", "info", "--json", "Favorites"}};
  // No list stored yet (not even the folder): what set-up would store.
  fs::remove_all(home_.path() + "/Library");
  const std::string empty = snapshot(home_.path());
  std::vector<CommandResult> fresh;
  for (const auto &args : reads) {
    SCOPED_TRACE(args.back());
    fresh.push_back(run(args));
    EXPECT_EQ(fresh.back().exitCode, 0) << fresh.back().err;
    EXPECT_EQ(fresh.back().err, "");
    EXPECT_EQ(snapshot(home_.path()), empty) << "a read command wrote in HOME";
  }
  EXPECT_NE(fresh[3].out.find("Favorites\n"), std::string::npos) << fresh[3].out;
  const auto missing = run({"keyword", "info", "nope"});
  EXPECT_EQ(missing.exitCode, 1) << "not found is a \"no\"";
  EXPECT_EQ(missing.err, "qzkeywords: \"nope\" is not in the keyword list\n");

  // The same answers once the list is stored, and still nothing written.
  ASSERT_EQ(run({"keywords", "reset"}).exitCode, 0);
  const std::string stored = snapshot(home_.path());
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].back());
    const auto again = run(reads[i]);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, fresh[i].out);
  }
  EXPECT_EQ(run({"keyword", "info", "nope"}).exitCode, 1);
  EXPECT_EQ(snapshot(home_.path()), stored) << "a read command wrote";

  // A file that is no list: the factory list is shown, with a note, and the
  // file stays as it is.
  qz::test::writeFile(prefs(), "junk\n");
  const std::string junk = snapshot(home_.path());
  const auto shown = run({"keywords", "--all"});
  EXPECT_EQ(shown.out, fresh[3].out);
  EXPECT_EQ(shown.err, "qzkeywords: the keyword list " + prefs() +
                           " cannot be read as a keyword list; the next change keeps it aside "
                           "and starts a new list\n");
  EXPECT_EQ(run({"-q", "keywords", "--all"}).err, "");
  EXPECT_EQ(snapshot(home_.path()), junk);
}

// A list still under the old preferences name: the reads show it where it
// lies and move nothing; the first edit moves it into place and keeps it.
TEST_F(AKeywordListUser, ReadsTheOldPreferencesFileWithoutMovingIt) {
  fs::remove_all(home_.path() + "/Library");
  fs::create_directories(folder());
  const std::string old = folder() + "/com.qz.keywords.plist";
  qz::test::writeFile(old, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<plist version=\"1.0\"><dict><key>CustomKeywords</key><array>"
                           "<dict><key>Keyword</key><string>FromOldList</string></dict>"
                           "</array></dict></plist>\n");
  const std::string before = snapshot(home_.path());
  const auto shown = run({"keywords", "--all"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, "FromOldList\n");
  EXPECT_EQ(run({"keyword", "info", "FromOldList"}).exitCode, 0);
  EXPECT_EQ(snapshot(home_.path()), before) << "a read command moved or wrote a file";

  ASSERT_EQ(run({"keyword", "add", "Added"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(run({"keywords", "--all"}).out, "FromOldList\nAdded\n");
}

// A link to a device at the list's path: the reads leave it, the first edit
// keeps the link aside and writes a list of the user's own, 0600.
TEST_F(AKeywordListUser, ALinkToADeviceGivesAPrivateList) {
  fs::create_directories(folder());
  fs::create_symlink("/dev/zero", prefs());
  EXPECT_EQ(run({"keywords", "--all"}).exitCode, 0);
  EXPECT_TRUE(fs::is_symlink(prefs()));
  const auto added = run({"keyword", "add", "Mine"});
  EXPECT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(fs::read_symlink(kept(added.err)), "/dev/zero");
  EXPECT_EQ(qz::test::pythonOutput("import os, sys; print(oct(os.lstat(sys.argv[1]).st_mode))",
                                   {prefs()}),
            "0o100600\n");
}

TEST_F(AKeywordListUser, FailsEditsThatDidNotPersist) {
  ASSERT_EQ(run({"keywords", "reset"}).exitCode, 0);
  // Without the lock: a link, a folder.
  const std::string lock = prefs() + ".lock";
  fs::remove(lock);
  fs::create_symlink(scratch_ / "elsewhere", lock);
  const std::string before = snapshot(home_.path());
  const std::string notRegular = "qzkeywords: the keyword list cannot be edited: its lock file " +
                                 lock + " is not a regular file\n";
  for (const auto &args : std::vector<std::vector<std::string>>{{"keyword", "add", "X"},
                                                                {"keyword", "remove", "Family"},
                                                                {"keyword", "hide", "Family"},
                                                                {"keywords", "reset"}}) {
    SCOPED_TRACE(args.back());
    const auto result = run(args);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.err, notRegular);
  }
  EXPECT_EQ(snapshot(home_.path()), before);
  EXPECT_FALSE(fs::exists(scratch_ / "elsewhere"));
  fs::remove(lock);
  fs::create_directory(lock);
  EXPECT_EQ(run({"keyword", "add", "X"}).err, notRegular);
  fs::remove(lock);

  // A read-only preferences folder: reset cannot write.
  const std::string list = qz::test::readFile(prefs());
  const auto reset = [&] {
    EXPECT_EQ(::chmod(folder().c_str(), 0555), 0);
    auto result = runUnprivileged({"keywords", "reset"});
    ::chmod(folder().c_str(), 0755);
    return result;
  };
  auto result = reset();
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.err, "qzkeywords: the keyword list cannot be edited: its lock file " + lock +
                            " cannot be opened (permission denied)\n");
  qz::test::writeFile(lock, "");
  ASSERT_EQ(::chown(lock.c_str(), qz::test::unprivilegedUid(), qz::test::unprivilegedGid()), 0);
  ASSERT_EQ(::chown(prefs().c_str(), qz::test::unprivilegedUid(), qz::test::unprivilegedGid()), 0);
  result = reset();
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.err, "qzkeywords: the keyword list could not be written (" + prefs() +
                            "): permission denied\n");
  EXPECT_EQ(qz::test::readFile(prefs()), list);
}

// Many processes adding at once: every keyword is kept when the lock works,
// and with the lock's path a link none is written and every one says so.
TEST_F(AKeywordListUser, ManyProcessesAddingAtOnceLoseNothing) {
  ASSERT_EQ(run({"keyword", "add", "First"}).exitCode, 0);
  constexpr int kProcesses = 8;
  constexpr int kEach = 20;
  auto addAll = [&](const std::string &prefix, int expectedStatus) {
    std::vector<std::thread> workers;
    std::vector<int> wrong(kProcesses, 0);
    for (int p = 0; p < kProcesses; ++p) {
      workers.emplace_back([&, p] {
        for (int k = 0; k < kEach; ++k) {
          const auto r =
              run({"keyword", "add", prefix + std::to_string(p) + "-" + std::to_string(k)});
          wrong[p] += r.exitCode != expectedStatus;
        }
      });
    }
    for (auto &w : workers) {
      w.join();
    }
    int total = 0;
    for (const int w : wrong) {
      total += w;
    }
    return total;
  };
  EXPECT_EQ(addAll("Proc", 0), 0) << "an add failed";
  const std::string keywords = storedKeywords(prefs());
  std::vector<std::string> added;
  for (size_t at = 0; at < keywords.size();) {
    const size_t end = keywords.find('\n', at);
    const std::string k = keywords.substr(at, end - at);
    if (k.rfind("Proc", 0) == 0) {
      added.push_back(k);
    }
    at = end + 1;
  }
  EXPECT_EQ(added.size(), size_t{kProcesses * kEach});

  const std::string lock = prefs() + ".lock";
  fs::remove(lock);
  fs::create_symlink(scratch_ / "lock", lock);
  const std::string before = qz::test::readFile(prefs());
  EXPECT_EQ(addAll("Unlocked", 3), 0) << "an add did not fail with status 3";
  EXPECT_TRUE(qz::test::readFile(prefs()) == before) << "an add without the lock wrote";
}

TEST_F(AKeywordListUser, WatchStoppedByCtrlCExits130) {
  qz::test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  int errPipe[2];
  ASSERT_EQ(::pipe(errPipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> args = {tool(), "watch"};
  std::vector<char *> argv = qz::test::execPointers(args);
  std::vector<std::string> env = qz::test::environmentWith({{"HOME", home_.path()}});
  std::vector<char *> envp = qz::test::execPointers(env);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  // Its note says it watches.
  std::string err;
  char buffer[256];
  while (err.find("watching") == std::string::npos) {
    const ssize_t got = ::read(errPipe[0], buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    err.append(buffer, static_cast<size_t>(got));
  }
  ::close(errPipe[0]);
  ASSERT_NE(err.find("watching"), std::string::npos) << err;
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
}

}  // namespace

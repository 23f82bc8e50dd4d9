// qzkeywords export, import and sync run as a user runs them: the built
// tool and kit, real images, real attributes, exiftool as the other program
// and as the independent reader.

#include "InteropFixture.h"
#include "foundation/ItemLock.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qz::test::CommandResult;
using qz::test::rawXattr;
using qz::test::TempDir;
using Strings = std::vector<std::string>;

constexpr const char *kAttribute = "user.QZKeywords";

std::string tool() {
  return qz::test::toolPath();
}

bool has(const std::string &program) {
  return qz::test::runCommand({"sh", "-c", "command -v " + program}).exitCode == 0;
}

class InteropTool : public ::testing::Test {
public:
  void SetUp() override {
    QZ_REQUIRE_USER_XATTRS(files_.path());
    ASSERT_EQ(::access(tool().c_str(), X_OK), 0) << "qzkeywords is not built: " << tool();
    ASSERT_TRUE(has("exiftool")) << "exiftool (libimage-exiftool-perl) is needed";
  }
  CommandResult run(std::vector<std::string> args, const std::string &input = "",
                    std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), tool());
    env.emplace("HOME", home_.path());
    return qz::test::runCommand(args, env, input, 120);
  }
  // The same, as the unprivileged user, in a child.
  CommandResult runUnprivileged(const std::vector<std::string> &args) {
    return qz::test::runCommandUnprivileged([&] { return run(args); });
  }
  std::string image(const std::string &name) {
    const std::string path = files_ / name;
    qz::test::makeImage(path);
    return path;
  }
  TempDir home_{"interop-home"};
  TempDir files_{"interop-files"};
};

TEST_F(InteropTool, KeywordsComeBackAfterAnEditorSavesByRename) {
  const std::string path = image("photo.jpg");
  ASSERT_EQ(run({"add", "-q", "Beach", path}).exitCode, 0);
  ASSERT_EQ(run({"add", "-q", "Zürich", path}).exitCode, 0);
  const auto exported = run({"export", path});
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(qz::test::subjectsOf(path), (Strings{"Beach", "Zürich"}));

  // exiftool saves by writing a new file and renaming it over the old one.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  qz::test::exiftoolWrite(path, {"-Artist=Someone"});
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_NE(before.st_ino, after.st_ino) << "the editor did not save by rename";
  ASSERT_EQ(rawXattr(path, kAttribute), std::nullopt) << "the attribute survived the editor";

  const auto imported = run({"import", path});
  EXPECT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(rawXattr(path, kAttribute), "Beach;Zürich;");
  EXPECT_EQ(run({"import", path}).exitCode, 0);
  EXPECT_EQ(rawXattr(path, kAttribute), "Beach;Zürich;") << "imported twice";
}

TEST_F(InteropTool, AFolderSurvivesACopyThroughAFileSystemWithoutAttributes) {
  ASSERT_TRUE(has("mkfs.vfat") && has("mcopy")) << "dosfstools and mtools are needed";
  const std::string folder = files_.makeDir("album");
  std::map<std::string, std::string> expected;
  const Strings names = {"a.jpg", "b.png", "c.tif", "d.webp", "e.dng"};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = folder + "/" + names[i];
    // The raw-like file is a TIFF structure under a raw camera name.
    qz::test::mustRun({"convert", "-size", "24x16", "gradient:red-blue",
                       (names[i] == "e.dng" ? "tiff:" : "") + path});
    const std::string keyword = "Kw" + std::to_string(i);
    ASSERT_EQ(run({"add", "-q", keyword, path}).exitCode, 0);
    ASSERT_EQ(run({"add", "-q", "Trip", path}).exitCode, 0);
    expected[names[i]] = keyword + ";Trip;";
  }
  const auto exported = run({"export", "-r", folder});
  ASSERT_EQ(exported.exitCode, 0) << exported.err;

  // A FAT file system in an image file, written and read by mtools.
  const std::string fat = files_ / "card.img";
  qz::test::mustRun({"mkfs.vfat", "-C", fat, "4096"});
  qz::test::mustRun({"mcopy", "-s", "-i", fat, folder, "::"});
  const std::string back = files_.makeDir("back");
  qz::test::mustRun({"mcopy", "-s", "-n", "-i", fat, "::album", back});
  const std::string copied = back + "/album";
  for (const auto &name : names) {
    ASSERT_EQ(rawXattr(copied + "/" + name, kAttribute), std::nullopt) << name;
  }
  ASSERT_EQ(::access((copied + "/e.dng.xmp").c_str(), F_OK), 0) << "the raw's sidecar";

  const auto imported = run({"import", "-r", copied});
  EXPECT_EQ(imported.exitCode, 0) << imported.err;
  for (const auto &name : names) {
    EXPECT_EQ(rawXattr(copied + "/" + name, kAttribute), expected[name]) << name;
  }
}

TEST_F(InteropTool, ADamagedFileIsReportedLeftAloneAndTheRunGoesOn) {
  const std::string good = image("good.jpg");
  const std::string whole = qz::test::readFile(good);
  const std::string bad = files_.makeFile("bad.jpg", whole.substr(0, whole.size() / 2));
  for (const auto &path : {good, bad}) {
    ASSERT_EQ(run({"add", "-q", "Beach", path}).exitCode, 0);
  }
  const auto result = run({"export", good, bad});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.err.find(bad), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("1 changed"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("1 failed"), std::string::npos) << result.err;
  EXPECT_EQ(qz::test::subjectsOf(good), Strings{"Beach"});
  EXPECT_EQ(qz::test::readFile(bad), whole.substr(0, whole.size() / 2));
  EXPECT_EQ(run({"import", bad}).exitCode, 3);
}

TEST_F(InteropTool, ADryRunSaysWhatWouldChangeAndChangesNothing) {
  const std::string path = image("dry.jpg");
  qz::test::exiftoolWrite(path, {"-XMP-dc:Subject=FromXMP"});
  ASSERT_EQ(run({"add", "-q", "Beach", path}).exitCode, 0);
  const std::string bytes = qz::test::readFile(path);
  for (const char *command : {"export", "import", "sync"}) {
    const auto result = run({command, "--dry-run", path});
    EXPECT_EQ(result.exitCode, 0) << command << ": " << result.err;
    EXPECT_NE(result.out.find("would change"), std::string::npos) << command << result.out;
    EXPECT_EQ(qz::test::readFile(path), bytes) << command;
    EXPECT_EQ(rawXattr(path, kAttribute), "Beach;") << command;
  }
}

TEST_F(InteropTool, SyncGivesEveryPlaceTheUnionAndSkipsWhatTheAttributeCannotStore) {
  const std::string path = image("s.jpg");
  qz::test::exiftoolWrite(path, {"-XMP-dc:Subject=FromXMP", "-XMP-dc:Subject=a;b",
                                 "-IPTC:Keywords=FromIPTC", "-IPTC:Keywords=beach"});
  ASSERT_EQ(run({"add", "-q", "Beach", path}).exitCode, 0);
  const auto result = run({"--json", "sync", "--places", "xmp,iptc,xdg", path});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("\"a;b\""), std::string::npos) << result.err;
  EXPECT_EQ(rawXattr(path, kAttribute), "Beach;FromXMP;FromIPTC;");
  EXPECT_EQ(qz::test::subjectsOf(path), (Strings{"FromXMP", "a;b", "Beach", "FromIPTC"}));
  EXPECT_EQ(qz::test::iptcKeywordsOf(path), (Strings{"FromIPTC", "beach", "FromXMP", "a;b"}));
  EXPECT_EQ(rawXattr(path, "user.xdg.tags"), "Beach,FromXMP,a;b,FromIPTC");
  const auto json = nlohmann::json::parse(result.out);
  EXPECT_EQ(json["summary"]["changed"], 1);
  EXPECT_EQ(json["files"][0]["path"], path);
}

TEST_F(InteropTool, PathsComeFromStandardInputWithMinus0AndBadPlacesAreUsageErrors) {
  const std::string a = image("with space.jpg");
  const std::string b = image("new\nline.png");
  for (const auto &path : {a, b}) {
    ASSERT_EQ(run({"add", "-q", "Beach", path}).exitCode, 0);
  }
  const auto result = run({"export", "-0"}, a + std::string(1, '\0') + b + std::string(1, '\0'));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(qz::test::subjectsOf(a), Strings{"Beach"});
  EXPECT_EQ(qz::test::subjectsOf(b), Strings{"Beach"});

  EXPECT_EQ(run({"export", "--to", "xmp,bogus", a}).exitCode, 2);
  EXPECT_EQ(run({"import", "--from", "attribute", a}).exitCode, 2);
  EXPECT_EQ(run({"export"}).exitCode, 2);
  EXPECT_EQ(run({"import", a}, "", {{"QZKEYWORDS_ROOT", "/nokit"}}).exitCode, 4);
}

TEST_F(InteropTool, ReplaceNeverWipesTheCopiesOfAFileWithoutKeywords) {
  const std::string path = image("lost.jpg");
  qz::test::exiftoolWrite(path, {"-XMP-dc:Subject=OnlyCopy"});
  const auto result = run({"export", "--replace", path});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("nothing replaced"), std::string::npos) << result.err;
  EXPECT_EQ(qz::test::subjectsOf(path), Strings{"OnlyCopy"});
}

// Writers killed at random moments, over many runs of a parallel export of
// many files: every file is whole afterwards (the old bytes, or the new
// keywords with the same pixels and attribute), and no temporary outlives
// the next run.
struct KillCase {
  int files;
  const char *jobs;
  const char *size;  // of the picture, larger for slower writes
  int rounds;
  unsigned mostDelayMicroseconds;
};

void killExportsAtRandom(InteropTool &test, const KillCase &c) {
  const std::string folder = test.files_.makeDir("album");
  const std::string seed = test.files_ / "seed.jpg";
  qz::test::mustRun({"convert", "-size", c.size, "plasma:fractal", "-quality", "95", seed});
  const std::string old = qz::test::readFile(seed);
  const std::string pixels = qz::test::pixelSignature(seed);
  std::vector<std::string> paths;
  for (int i = 0; i < c.files; ++i) {
    paths.push_back(folder + "/p" + std::to_string(i) + ".jpg");
  }

  std::mt19937 random(12345);
  const std::vector<std::string> command = {tool(), "-q", "export", "-j", c.jobs, "-r", folder};
  int killed = 0;
  std::set<std::string> leftovers;
  for (int round = 0; round < c.rounds; ++round) {
    for (const auto &path : paths) {
      qz::test::writeFile(path, old);
      qz::test::setRawXattr(path, kAttribute, "Beach;");
    }
    const pid_t child = qz::test::startProcess(command, {{"HOME", test.home_.path()}});
    ASSERT_GE(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % c.mostDelayMicroseconds));
    killed += ::kill(child, SIGKILL) == 0;
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);

    // One exiftool and one identify for all files of the round.
    std::vector<std::string> exiftool = {"exiftool", "-j", "-XMP-dc:Subject"};
    std::vector<std::string> identify = {"identify", "-format", "%#\n"};
    for (const auto &path : paths) {
      exiftool.push_back(path);
      identify.push_back(path);
    }
    const auto read = nlohmann::json::parse(qz::test::mustRun(exiftool).out, nullptr, false);
    ASSERT_TRUE(read.is_array() && read.size() == paths.size()) << "round " << round;
    std::string expectedPixels;
    for (const auto &path : paths) {
      expectedPixels += pixels + "\n";
      const auto &entry = *std::find_if(read.begin(), read.end(), [&](const nlohmann::json &e) {
        return e["SourceFile"] == path;
      });
      const bool isOld = qz::test::readFile(path) == old;
      const bool isNew = qz::test::listOf(entry, "Subject") == Strings{"Beach"};
      EXPECT_TRUE(isOld || isNew) << path << ", round " << round;
      EXPECT_EQ(rawXattr(path, kAttribute), "Beach;") << path << ", round " << round;
    }
    EXPECT_EQ(qz::test::mustRun(identify).out, expectedPixels) << "round " << round;
    // A kill between the naming of a temporary and its rename leaves it:
    // always one of ours, beside the file it was to replace.
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (std::find(paths.begin(), paths.end(), entry.path().string()) == paths.end()) {
        EXPECT_EQ(name.rfind(".p", 0), 0U) << name << ", round " << round;
        EXPECT_NE(name.find(".qztmp."), std::string::npos) << name << ", round " << round;
        leftovers.insert(name);
      }
    }
  }
  EXPECT_GT(killed, 0);
  // How many kills land in that moment depends on the machine's load; what
  // holds always is that the next whole run removes them.
  if (!leftovers.empty()) {
    std::cout << leftovers.size() << " temporaries left by killed runs\n";
  }
  const auto last = test.run({"export", "-r", folder});
  ASSERT_EQ(last.exitCode, 0) << last.err;
  const auto listing = qz::test::mustRun({"ls", "-A", folder}).out;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), c.files)
      << "a temporary was left behind: " << listing;
  EXPECT_EQ(listing.find("qztmp"), std::string::npos) << listing;
}

TEST_F(InteropTool, KilledExportsLeaveEveryFileOldOrNewAndNoTemporary) {
  killExportsAtRandom(*this, {12, "4", "600x400", 25, 80000});
}

// The same with many files a worker: each worker's files are synced
// together, then renamed one by one, and a kill anywhere in that still
// leaves each file old or new.
TEST_F(InteropTool, KilledBatchedExportsLeaveEveryFileOldOrNewAndNoTemporary) {
  killExportsAtRandom(*this, {160, "2", "160x120", 10, 150000});
}

// An interrupted parallel import finishes the files it took, each whole,
// and tells exactly those; the others are untouched.
TEST_F(InteropTool, AnInterruptedParallelImportTellsWhatItDidAndLeavesNoFileHalfDone) {
  constexpr int kFiles = 6000;
  const std::string seed = image("seed.jpg");
  qz::test::exiftoolWrite(seed, {"-XMP-dc:Subject=A", "-XMP-dc:Subject=B", "-XMP-dc:Subject=C"});
  const std::string bytes = qz::test::readFile(seed);
  const std::string folder = files_.makeDir("many");
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(folder + "/f" + std::to_string(i) + ".jpg");
    qz::test::writeFile(paths.back(), bytes);
  }
  ASSERT_EQ(run({"keywords", "-q"}).exitCode, 0);  // the keyword list set up
  // However fast the import, it is still going when the signal comes: the
  // last files of its walk (byte order) are held, as another writer holds
  // them, until it has ended, and it cannot get past them (it waits 5 s for
  // each, and they are more than its workers).
  std::vector<std::string> walk = paths;
  std::sort(walk.begin(), walk.end());
  std::vector<qz::ItemLock> held;
  for (size_t i = walk.size() - 20; i < walk.size(); ++i) {
    held.push_back(qz::ItemLock::path(walk[i].c_str()));
    ASSERT_TRUE(held.back()) << walk[i] << ": no item lock";
  }

  const std::string out = files_ / "out";
  const std::string err = files_ / "err";
  std::vector<std::string> argvStrings = {tool(), "--json", "import", "-j", "4", "-r", folder};
  std::vector<std::string> envStrings = qz::test::environmentWith({{"HOME", home_.path()}});
  auto argv = qz::test::execPointers(argvStrings);
  auto envp = qz::test::execPointers(envStrings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Interrupt once the import is under way.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool started = false;
  while (!started && std::chrono::steady_clock::now() < end) {
    for (const auto &path : paths) {
      if (rawXattr(path, kAttribute)) {
        started = true;
        break;
      }
    }
  }
  ASSERT_TRUE(started) << "nothing was imported";
  ::kill(child, SIGINT);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 130) << qz::test::readFile(err);

  std::set<std::string> imported;
  for (const auto &path : paths) {
    const auto value = rawXattr(path, kAttribute);
    if (value) {
      EXPECT_EQ(*value, "A;B;C;") << path << " is half done";
      imported.insert(path);
    }
  }
  EXPECT_GT(imported.size(), 0u);
  EXPECT_LT(imported.size(), paths.size());
  const auto json = nlohmann::json::parse(qz::test::readFile(out), nullptr, false);
  ASSERT_TRUE(json.is_object()) << qz::test::readFile(out);
  EXPECT_EQ(json["summary"]["interrupted"], true);
  EXPECT_EQ(json["summary"]["changed"], imported.size());
  std::set<std::string> told;
  for (const auto &entry : json["files"]) {
    if (entry["changed"] == true) {
      told.insert(entry["path"].get<std::string>());
    }
  }
  EXPECT_EQ(told, imported);
  EXPECT_NE(qz::test::readFile(err).find("interrupted: " + std::to_string(json["files"].size()) +
                                         " of " + std::to_string(kFiles) + " files done"),
            std::string::npos)
      << qz::test::readFile(err);
}

// Run by an unprivileged user, a file it may not write (read-only, or
// another user's) is reported with its reason, left as it was, and the run
// goes on with the others.
TEST_F(InteropTool, FilesTheUserMayNotWriteAreReportedAndTheRunGoesOn) {
  const unsigned uid = qz::test::unprivilegedUid();
  const unsigned gid = qz::test::unprivilegedGid();
  const std::string mine = image("mine.jpg");
  const std::string readOnly = image("read-only.jpg");
  const std::string others = image("others.jpg");
  for (const auto &path : {mine, readOnly, others}) {
    qz::test::exiftoolWrite(path, {"-XMP-dc:Subject=FromXMP"});
    qz::test::setRawXattr(path, kAttribute, "Beach;");
  }
  for (const auto &path : {mine, readOnly}) {
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  }
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(others.c_str(), 0644), 0);
  ASSERT_EQ(run({"keywords", "-q"}).exitCode, 0);
  qz::test::giveToUnprivilegedUser(home_.path());
  ASSERT_EQ(::chown(files_.path().c_str(), uid, gid), 0);
  const std::string readOnlyBytes = qz::test::readFile(readOnly);
  const std::string othersBytes = qz::test::readFile(others);

  const auto exported = runUnprivileged({"export", mine, readOnly, others});
  EXPECT_EQ(exported.exitCode, 3) << exported.err;
  for (const auto &path : {readOnly, others}) {
    EXPECT_NE(exported.err.find(path + ": xmp: permission denied"), std::string::npos)
        << exported.err;
  }
  EXPECT_NE(exported.err.find("3 files: 1 changed, 0 unchanged, 0 skipped, 2 failed"),
            std::string::npos)
      << exported.err;
  EXPECT_EQ(qz::test::subjectsOf(mine), (Strings{"FromXMP", "Beach"}));
  EXPECT_EQ(qz::test::readFile(readOnly), readOnlyBytes);
  EXPECT_EQ(qz::test::readFile(others), othersBytes);

  // The keyword attribute of a file the user may not write stays as it was.
  const auto imported = runUnprivileged({"import", readOnly, others, mine});
  EXPECT_EQ(imported.exitCode, 3) << imported.err;
  for (const auto &path : {readOnly, others}) {
    EXPECT_NE(imported.err.find(path + ": cannot add \"FromXMP\": permission denied"),
              std::string::npos)
        << imported.err;
    EXPECT_EQ(rawXattr(path, kAttribute), "Beach;");
  }
  EXPECT_NE(imported.err.find("3 files: 1 changed, 0 unchanged, 0 skipped, 2 failed"),
            std::string::npos)
      << imported.err;
  EXPECT_EQ(rawXattr(mine, kAttribute), "Beach;FromXMP;");
}

}  // namespace

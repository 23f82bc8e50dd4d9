// qzkeywords export, import and sync run as a user runs them: the built
// tool and kit, real images, real attributes, exiftool as the other program
// and as the independent reader.

#include "InteropFixture.h"

#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <random>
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
  return qz::test::binaryDir() + "/bin/qzkeywords";
}

bool has(const std::string &program) {
  return qz::test::runCommand({"sh", "-c", "command -v " + program}).exitCode == 0;
}

class InteropTool : public ::testing::Test {
protected:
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

// A writer killed at random moments leaves the old file or the new one,
// whole; temporaries of killed writers go with the next write.
TEST_F(InteropTool, AKilledExportLeavesTheOldFileOrTheNewOne) {
  const std::string path = files_ / "big.jpg";
  qz::test::mustRun({"convert", "-size", "1500x1000", "plasma:fractal", "-quality", "95", path});
  ASSERT_EQ(run({"add", "-q", "Beach", path}).exitCode, 0);
  const std::string old = qz::test::readFile(path);
  const std::string pixels = qz::test::pixelSignature(path);

  std::mt19937 random(12345);
  std::vector<std::string> envStrings = qz::test::environmentWith({{"HOME", home_.path()}});
  std::vector<std::string> argvStrings = {tool(), "-q", "export", path};
  int killed = 0;
  for (int round = 0; round < 20; ++round) {
    qz::test::writeFile(path, old);
    qz::test::setRawXattr(path, kAttribute, "Beach;");
    auto argv = qz::test::execPointers(argvStrings);
    auto envp = qz::test::execPointers(envStrings);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    killed += ::kill(child, SIGKILL) == 0;
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    const std::string now = qz::test::readFile(path);
    const auto subjects = qz::test::subjectsOf(path);
    EXPECT_TRUE(now == old || subjects == Strings{"Beach"}) << "round " << round;
    EXPECT_EQ(qz::test::pixelSignature(path), pixels) << "round " << round;
    EXPECT_EQ(rawXattr(path, kAttribute), "Beach;") << "round " << round;
  }
  EXPECT_GT(killed, 0);
  ASSERT_EQ(run({"export", path}).exitCode, 0);
  const auto listing = qz::test::mustRun({"ls", "-A", files_.path()}).out;
  EXPECT_EQ(listing, "big.jpg\n") << "a temporary was left behind";
}

}  // namespace

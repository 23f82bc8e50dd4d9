// qzkeywords run as a user runs it: the built executable, real files and
// attributes, real property-list files, a private session bus with the real
// qz-finder, and a HOME of each test's own.

#include "TestSupport.h"
#include "foundation/ItemLock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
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

// Extended attribute the raw checks read and write. Its value is a run of keywords, each closed by
// a semicolon, the last one included, so two keywords are stored as "Beach;Sun;" and a file
// without keywords has no attribute at all rather than an empty one.
constexpr const char *kAttribute = "user.QZKeywords";

std::string tool() {
  return qz::test::toolPath();
}

// Counts newline characters, not pieces of text: adding the comparison adds 1 for a newline and 0
// otherwise. "a\nb" gives 1 and an empty string 0, so a check for exactly one line also demands
// that the message ends in a newline.
size_t lines(const std::string &text) {
  size_t n = 0;
  for (const char c : text) {
    n += c == '\n';
  }
  return n;
}

// Each test: a home of its own (the keyword list lives there), and a folder
// of files to tag.
class AShellUser : public ::testing::Test {
protected:
  // A fatal failure here makes GoogleTest skip the test body, so a machine without the executable
  // reports that one cause instead of a series of wrong exit statuses. Both folders exist by now,
  // because members are built before SetUp runs.
  void SetUp() override {
    QZ_REQUIRE_USER_XATTRS(files_.path());
    ASSERT_EQ(::access(tool().c_str(), X_OK), 0) << "qzkeywords is not built: " << tool();
  }

  // Runs the tool to its end and hands back status, stdout and stderr. The arguments are taken by
  // value so that the executable can be put in front of them. emplace adds HOME only when the
  // caller has not given one, so a test can add variables without losing the private home, and can
  // still override it.
  CommandResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), tool());
    env.emplace("HOME", home_.path());
    return qz::test::runCommand(args, env);
  }

  // The name may carry a folder part, as in "trip/b.jpg"; the tests create that folder with
  // makeDir first. The returned path is what the tool is given and what its output is compared
  // with.
  std::string file(const std::string &name) { return files_.makeFile(name, "image data"); }

  // GoogleTest builds a new fixture object for each test, so no keyword list or tag carries over
  // from one test to the next. Within a test, both folders are shared by its commands, and later
  // expectations build on what earlier commands left there.
  TempDir home_{"cli-home"};
  TempDir files_{"cli-files"};
};

// The steps build on each other. Adding "BEACH" succeeds without a second entry because "Beach" is
// already there, and the first spelling stays. Keywords keep the order they were added in, which
// is why Sun comes second in the raw value and in the listings.
TEST_F(AShellUser, TagsListsAndUntagsFilesThroughTheHandler) {
  const std::string a = file("a.jpg");
  const std::string b = file("b.jpg");
  EXPECT_EQ(run({"add", "Beach", a, b}).exitCode, 0);
  EXPECT_EQ(run({"add", "-q", "BEACH", a}).exitCode, 0) << "present in other letter case";
  EXPECT_EQ(run({"add", "-q", "Sun", a}).exitCode, 0);
  EXPECT_EQ(rawXattr(a, kAttribute), "Beach;Sun;");
  EXPECT_EQ(rawXattr(b, kAttribute), "Beach;");

  // The output format depends on how many paths are named: one path gives a bare keyword per line,
  // several give one line per file with the path in front. The closing semicolon of the stored
  // value must not turn into an empty third line.
  const auto single = run({"list", a});
  EXPECT_EQ(single.exitCode, 0);
  EXPECT_EQ(single.out, "Beach\nSun\n") << "no empty last element";
  const auto several = run({"list", a, b});
  EXPECT_EQ(several.out, a + ": Beach; Sun\n" + b + ": Beach\n");
  const auto json = run({"list", "--json", a});
  // Matching the indentation fixes the nesting as well as the values: at two spaces a level, six
  // spaces before a keyword put it in an array, inside an object, inside the outer array.
  EXPECT_NE(json.out.find("\"keywords\": [\n      \"Beach\",\n      \"Sun\"\n    ]"),
            std::string::npos)
      << json.out;

  // Removal ignores letter case, so "beach" takes "Beach" off both files. The first keeps "Sun;";
  // the second has nothing left and must lose the attribute itself, since an empty value would
  // look different to other readers.
  EXPECT_EQ(run({"remove", "beach", a, b}).exitCode, 0);
  EXPECT_EQ(rawXattr(a, kAttribute), "Sun;");
  EXPECT_EQ(rawXattr(b, kAttribute), std::nullopt) << "the attribute goes with its last keyword";
  EXPECT_EQ(run({"list", b}).out, "");
}

// Two rules that are easy to confuse: a keyword from the command line is composed before it is
// stored or compared, but bytes already in the attribute are kept as they are, even when another
// keyword is added beside them.
TEST_F(AShellUser, TakesCommandLineKeywordsInNFCAndLeavesStoredValuesAlone) {
  const std::string a = file("a.jpg");
  // Both spellings look the same on screen but differ in bytes: the decomposed form takes six
  // (four letters and a two-byte accent), the composed form five. Comparing raw attributes
  // therefore tells which one was written.
  const std::string decomposed = "Cafe\xCC\x81";  // e + combining acute
  const std::string composed = "Caf\xC3\xA9";
  EXPECT_EQ(run({"add", "-q", decomposed, a}).exitCode, 0);
  EXPECT_EQ(rawXattr(a, kAttribute), composed + ";");
  EXPECT_EQ(run({"has", composed, a}).exitCode, 0);

  // The decomposed value is written behind the tool's back, since the tool would compose it. After
  // adding Sun the old six bytes must still stand in front; a tool that rewrote the whole list in
  // composed form would fail here.
  const std::string b = file("b.jpg");
  qz::test::setRawXattr(b, kAttribute, decomposed + ";");
  EXPECT_EQ(run({"add", "-q", "Sun", b}).exitCode, 0);
  EXPECT_EQ(rawXattr(b, kAttribute), decomposed + ";Sun;") << "stored value rewritten";
}

// The table runs in order against two files: one carries Beach and Favorites, the other must stay
// untagged to the end. A new row that edits the untagged file successfully would break both the
// is-favorite row and the closing check.
TEST_F(AShellUser, AnswersByExitStatus) {
  const std::string tagged = file("tagged.jpg");
  const std::string plain = file("plain.jpg");
  ASSERT_EQ(run({"add", "-q", "Beach", tagged}).exitCode, 0);
  ASSERT_EQ(run({"favorite", tagged}).exitCode, 0);
  // Used as the root to look for the kit in. It holds no bundle, so the tool has to report status
  // 4 instead of falling back to the installed kit.
  TempDir noKit("cli-nokit");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    // The default lets a row leave the environment out, so that only the row about the missing kit
    // has to name a variable.
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"has: yes", {"has", "beach", tagged}, 0},
      {"has: no", {"has", "Sun", tagged}, 1},
      {"has: part of a keyword", {"has", "Bea", tagged}, 1},
      {"is-favorite: yes", {"is-favorite", tagged}, 0},
      {"is-favorite: one is not", {"is-favorite", "-q", tagged, plain}, 1},
      {"find: a match", {"find", "BEACH", files_.path()}, 0},
      {"find: none", {"find", "Mountain", files_.path()}, 1},
      {"no command", {}, 2},
      {"unknown command", {"tag", "x"}, 2},
      {"missing argument", {"add", "Beach"}, 2},
      {"unknown option", {"list", "--colour", tagged}, 2},
      {"empty keyword", {"add", "", plain}, 2},
      {"keyword not UTF-8", {"add", "Be\xFF", plain}, 2},
      {"exclusive options", {"keywords", "--all", "--markable"}, 2},
      {"no such file", {"add", "Beach", files_.path() + "/missing.jpg"}, 3},
      {"kit not installed", {"add", "Beach", plain}, 4, {{"QZKEYWORDS_ROOT", noKit.path()}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.args, c.env);
    EXPECT_EQ(result.exitCode, c.status) << result.err;
    // Failures from 3 upwards must be told in exactly one line. Usage errors (2) are left out of
    // this check, so their text may take more lines.
    if (c.status >= 3) {
      EXPECT_EQ(lines(result.err), 1u) << "one line for the failure: " << result.err;
    }
  }
  // Three rows aim an edit at this file: an empty keyword, one that is not UTF-8, and a run
  // without the kit. The missing attribute shows that each was refused before writing, not
  // reported after a partial edit.
  EXPECT_EQ(rawXattr(plain, kAttribute), std::nullopt) << "no refused command wrote";
}

// Writes to /dev/full fail as on a full disk. A script that reads the output must not take a lost
// answer for a real one, so an output error outranks the normal status: the JSON answer for Sun
// would be 1 but has to become 3. A command with nothing to print still succeeds.
TEST_F(AShellUser, FailsWhenItsAnswersCannotBeWritten) {
  ASSERT_EQ(::access("/dev/full", W_OK), 0) << "no /dev/full to write the answers to";
  const std::string tagged = file("tagged.jpg");
  ASSERT_EQ(run({"add", "-q", "Beach", tagged}).exitCode, 0);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"keywords", {"list", tagged}, 3},
      {"keywords as JSON", {"list", "--json", tagged}, 3},
      {"found paths", {"find", "Beach", files_.path()}, 3},
      {"a lost \"no\" answer", {"has", "--json", "Sun", tagged}, 3},
      {"nothing to write", {"has", "Beach", tagged}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The shell makes the redirection, since runCommand captures stdout itself. With -c the next
    // argument becomes $0, here the tool, and the rest become "$@", so no path needs quoting. exec
    // replaces the shell with the tool, so the status is the tool's own.
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", tool()};
    shell.insert(shell.end(), c.args.begin(), c.args.end());
    const auto result = qz::test::runCommand(shell, {{"HOME", home_.path()}});
    EXPECT_EQ(result.exitCode, c.status) << result.err;
    // Comparing two truth values checks both directions: the message must be there when the status
    // is 3 and must be absent when it is 0.
    EXPECT_EQ(result.err.find("the output could not be written") != std::string::npos,
              c.status == 3)
        << result.err;
  }
}

// One bad path does not stop the run, but it decides the status: 3, although the second file was
// tagged. The whole of stderr is compared, which also fixes the order, the failure first and the
// summary last, and that the summary counts only the file that succeeded.
TEST_F(AShellUser, NamesThePathAndTheReasonOfEachFailure) {
  const std::string missing = files_.path() + "/missing.jpg";
  const std::string good = file("good.jpg");
  const auto result = run({"add", "Beach", missing, good});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.err,
            "qzkeywords: " + missing + ": no such file or directory\n" +
                "qzkeywords: tagged 1 file with \"Beach\"; it is not in your keyword list "
                "(--to-list adds it)\n");
  EXPECT_EQ(rawXattr(good, kAttribute), "Beach;") << "the other files are still tagged";

  // With -q the summary goes and the failure line stays, so the translated sentence can be
  // compared whole. The two runs choose the language through different variables, LANG and
  // LANGUAGE, and both must work.
  const auto german = run({"add", "-q", "Beach", missing}, {{"LANG", "de_DE.UTF-8"}});
  EXPECT_EQ(german.err, "qzkeywords: " + missing + ": Datei oder Verzeichnis nicht gefunden\n");
  const auto french = run({"add", "-q", "Beach", missing}, {{"LANGUAGE", "fr"}});
  EXPECT_EQ(french.err, "qzkeywords: " + missing + ": aucun fichier ou dossier de ce nom\n");
}

TEST_F(AShellUser, ReportsARealPermissionRefusal) {
  // The file belongs to the test's user; the tool runs as another user.
  ASSERT_EQ(::chmod(files_.path().c_str(), 0755), 0);
  // The other user needs to enter the folder and read the file, but must not be able to write the
  // file; home_ is open to all because the callback below writes its report there.
  ASSERT_EQ(::chmod(home_.path().c_str(), 0777), 0);
  const std::string locked = file("locked.jpg");
  ASSERT_EQ(::chmod(locked.c_str(), 0644), 0);
  const std::string report = home_.path() + "/report";
  // The callback hands back just a number, so the error text travels through a file. The temporary
  // stream is destroyed at the end of its statement, which flushes and closes the report before
  // the callback returns.
  const int status = qz::test::runUnprivileged([&] {
    const auto result =
        qz::test::runCommand({tool(), "add", "-q", "Beach", locked}, {{"HOME", home_.path()}});
    std::ofstream(report) << result.err;
    return result.exitCode;
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(qz::test::readFile(report),
            "qzkeywords: " + locked + ": cannot add \"Beach\": permission denied\n");
  EXPECT_EQ(rawXattr(locked, kAttribute), std::nullopt);
}

TEST_F(AShellUser, GetsHelpForTheToolAndEveryCommand) {
  // The list is kept by hand, so a new command or subcommand has to be added here to be covered.
  // The empty first entry stands for the tool itself, called with --help alone.
  const std::vector<std::vector<std::string>> commands = {{},
                                                          {"add"},
                                                          {"remove"},
                                                          {"list"},
                                                          {"has"},
                                                          {"favorite"},
                                                          {"unfavorite"},
                                                          {"is-favorite"},
                                                          {"find"},
                                                          {"used"},
                                                          {"keywords"},
                                                          {"keywords", "reset"},
                                                          {"keyword"},
                                                          {"keyword", "info"},
                                                          {"keyword", "add"},
                                                          {"keyword", "remove"},
                                                          {"keyword", "show"},
                                                          {"keyword", "hide"},
                                                          {"keyword", "icon"},
                                                          {"watch"},
                                                          {"comment"},
                                                          {"comment", "get"},
                                                          {"comment", "set"},
                                                          {"comment", "append"},
                                                          {"comment", "block"},
                                                          {"alert"}};
  // Each entry is copied, not referenced, because --help is appended to it; the list itself is
  // const.
  for (auto args : commands) {
    std::string name;
    for (const auto &a : args) {
      name += a + " ";
    }
    SCOPED_TRACE(name);
    args.push_back("--help");
    const auto result = run(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("Usage"), std::string::npos) << result.out;
  }
  const auto version = run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "qzkeywords 2.0.0\n");
}

// Tags are laid so that the three commands differ in what they see: Beach on a and b, Sun on the
// trip folder and the files in it, and then c overwritten with one keyword in two spellings.
TEST_F(AShellUser, FindsAndCountsKeywordsUnderFolders) {
  const std::string sub = files_.makeDir("trip");
  const std::string a = file("a.jpg");
  const std::string b = file("trip/b.jpg");
  const std::string c = file("trip/c.jpg");
  file("trip/untagged.jpg");
  ASSERT_EQ(run({"add", "-q", "Beach", a, b}).exitCode, 0);
  ASSERT_EQ(run({"add", "-q", "-r", "--folders", "Sun", sub}).exitCode, 0);
  // This replaces the "Sun;" that the recursive run has just written to c, so it must come after
  // that run. Two spellings of Beach on one file are what the count below has to treat as one.
  qz::test::setRawXattr(c, kAttribute, "Sun;beach;BEACH;");

  const auto nul = run({"find", "-0", "beach", files_.path()});
  EXPECT_EQ(nul.exitCode, 0);
  // Adding the NUL as a character keeps it in the string; inside a string literal it would end the
  // text early. The closing NUL after the last path is part of the format.
  EXPECT_EQ(nul.out, a + '\0' + b + '\0' + c + '\0');
  // -r --folders tags the folder itself too.
  const auto json = run({"find", "--json", "sun", sub});
  EXPECT_EQ(json.out, "[\n  \"" + sub + "\",\n  \"" + b + "\",\n  \"" + c + "\",\n  \"" + sub +
                          "/untagged.jpg\"\n]\n");

  const auto used = run({"used", files_.path()});
  EXPECT_EQ(used.exitCode, 0);
  // Sun is on the trip folder, b, c and untagged.jpg, which makes 4. Beach is on a, b and c, which
  // makes 3, although c carries it twice. The name is shown as "Beach", not in one of the
  // spellings found on c.
  EXPECT_EQ(used.out, "4\tSun\n3\tBeach\n") << "letter case aside, each item counted once";
}

TEST_F(AShellUser, ListsTheKeywordsInUseMostUsedFirst) {
  // Counts without ties, in an order that is neither alphabetical nor the
  // order of the files: Sun on three files, Beach on two, Cliff on one.
  qz::test::setRawXattr(file("1.jpg"), kAttribute, "Cliff;Sun;");
  qz::test::setRawXattr(file("2.jpg"), kAttribute, "Beach;Sun;");
  qz::test::setRawXattr(file("3.jpg"), kAttribute, "Sun;Beach;");
  const auto used = run({"used", files_.path()});
  EXPECT_EQ(used.exitCode, 0) << used.err;
  EXPECT_EQ(used.out, "3\tSun\n2\tBeach\n1\tCliff\n");
  const auto json = run({"used", "--json", files_.path()});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  const auto sun = json.out.find("\"Sun\"");
  const auto beach = json.out.find("\"Beach\"");
  const auto cliff = json.out.find("\"Cliff\"");
  // Only Cliff needs a check of its own. A missing name gives npos, the largest value, so a
  // missing Sun or Beach fails one of the comparisons below, while a missing Cliff would pass
  // them.
  ASSERT_NE(cliff, std::string::npos) << json.out;
  EXPECT_LT(sun, beach) << json.out;
  EXPECT_LT(beach, cliff) << json.out;
}

// The keyword attribute as getfattr reads it; nullopt when the file has none.
std::optional<std::string> getfattrValue(const std::string &path) {
  // A second reader, apart from rawXattr and the tool. --only-values prints the bare bytes without
  // name or newline, so the result can be compared directly, and "--" keeps a path from being read
  // as an option.
  const auto result = qz::test::runCommand(
      {"getfattr", "--absolute-names", "--only-values", "-n", kAttribute, "--", path});
  // getfattr fails in the same way for a missing attribute and for real trouble. The message tells
  // them apart: anything but a missing attribute also fails the test, so nullopt cannot quietly
  // stand for an unreadable file.
  if (result.exitCode != 0) {
    EXPECT_NE(result.err.find("No such attribute"), std::string::npos)
        << "getfattr failed: " << result.err;
    return std::nullopt;
  }
  return result.out;
}

// The keyword is matched whole and without regard to letter case: "FAVORITES" goes, while
// "Favorite", one letter shorter, stays. The neighbours keep their order, and the command succeeds
// even when there was nothing to take off.
TEST_F(AShellUser, UnfavoriteTakesOnlyTheFavouriteKeywordOffRealFiles) {
  struct Case {
    const char *name;
    std::string stored;
    std::optional<std::string> after;
  } cases[] = {
      {"between other keywords", "Beach;Favorites;Sun;", "Beach;Sun;"},
      {"in other letter case", "FAVORITES;Beach;", "Beach;"},
      {"the only keyword: the attribute goes", "Favorites;", std::nullopt},
      {"not a favourite: unchanged", "Beach;Favorite;", "Beach;Favorite;"},
  };
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each row a file of its own (u0.jpg, u1.jpg and so on), so no row
    // starts from what the one before it left.
    const std::string f = file("u" + std::to_string(index++) + ".jpg");
    qz::test::setRawXattr(f, kAttribute, c.stored);
    const auto result = run({"unfavorite", f});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(getfattrValue(f), c.after);
  }
  // Marked, then unmarked, through the tool alone.
  const std::string g = file("g.jpg");
  ASSERT_EQ(run({"add", "-q", "Beach", g}).exitCode, 0);
  ASSERT_EQ(run({"favorite", g}).exitCode, 0);
  ASSERT_EQ(getfattrValue(g), "Beach;Favorites;");
  EXPECT_EQ(run({"unfavorite", g}).exitCode, 0);
  EXPECT_EQ(getfattrValue(g), "Beach;");
  EXPECT_EQ(run({"is-favorite", g}).exitCode, 1);
  // A missing file is a failure, not an unmarked file.
  const auto missing = run({"unfavorite", files_.path() + "/missing.jpg"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
}

// One keyword is taken through its whole life, so the order of the commands matters. Letter case
// counts differently by command: add and info treat "dunes" and "Dunes" as the same keyword, while
// hide wants the exact spelling and answers 1 otherwise.
TEST_F(AShellUser, EditsTheKeywordListInItsPreferencesFile) {
  const auto all = run({"keywords", "--all"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_NE(all.out.find("Favorites\n"), std::string::npos)
      << "the kit's factory list: " << all.out;

  EXPECT_EQ(run({"keyword", "add", "Dunes", "album.dunes", "--no-markable"}).exitCode, 0);
  const auto info = run({"keyword", "info", "--json", "DUNES"});
  EXPECT_EQ(info.exitCode, 0);
  EXPECT_NE(info.out.find("\"AlbumID\": \"album.dunes\""), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"Markable\": false"), std::string::npos) << info.out;
  EXPECT_EQ(run({"keyword", "add", "dunes"}).exitCode, 3) << "already there, in other case";

  // The file is a property list any reader can read.
  const std::string prefs = home_.path() + "/Library/Preferences/com.qz.Tessaly.keywords.plist";
  // Python's own property-list reader opens the file, so the check does not rest on the tool
  // reading back its own format. Looking the entry up by its album id also shows that the id and
  // the keyword were stored in the same entry.
  const auto python = qz::test::runCommand(
      {qz::test::python3(), "-c",
       "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'));"
       "print([e['Keyword'] for e in d['CustomKeywords'] if e.get('AlbumID')=='album.dunes'])",
       prefs});
  EXPECT_EQ(python.out, "['Dunes']\n") << python.err;

  // Hiding takes the keyword out of the plain listing but keeps it in the list: show can bring it
  // back, and the removal further down still finds it and succeeds once.
  EXPECT_EQ(run({"keyword", "hide", "Dunes"}).exitCode, 0);
  EXPECT_EQ(run({"keywords"}).out.find("Dunes"), std::string::npos);
  EXPECT_EQ(run({"keyword", "show", "Dunes"}).exitCode, 0);
  EXPECT_NE(run({"keywords", "--visible"}).out.find("Dunes\n"), std::string::npos);
  EXPECT_EQ(run({"keyword", "hide", "dunes"}).exitCode, 1) << "letter case counts";
  EXPECT_EQ(run({"keyword", "remove", "Dunes"}).exitCode, 0);
  EXPECT_EQ(run({"keyword", "remove", "Dunes"}).exitCode, 1) << "not in the list is a \"no\"";
  EXPECT_EQ(run({"keyword", "info", "Dunes"}).exitCode, 1) << "not found is a \"no\"";

  // A shell user's new keyword reaches the list with --to-list.
  const std::string a = file("a.jpg");
  const auto tagged = run({"add", "--to-list", "Tide Pools", a});
  EXPECT_EQ(tagged.exitCode, 0);
  EXPECT_EQ(tagged.err, "qzkeywords: added \"Tide Pools\" to your keyword list\n");
  // No album id was given, so one is made from the keyword: "Tide Pools" becomes "tide-pools", in
  // lower case with a hyphen for the space, behind a fixed prefix. The lookup again uses other
  // letter case.
  EXPECT_NE(run({"keyword", "info", "tide pools"}).out.find("AlbumID: qz.album.user.tide-pools"),
            std::string::npos);

  EXPECT_EQ(run({"keywords", "reset"}).exitCode, 0);
  EXPECT_EQ(run({"keyword", "info", "Tide Pools"}).exitCode, 1)
      << "reset drops the user's keywords";
}

TEST_F(AShellUser, WritesAKeywordImageAsPNG) {
  const std::string out = files_.path() + "/icon.png";
  EXPECT_EQ(run({"keyword", "icon", "Favorites", "--out", out}).exitCode, 0);
  std::ifstream png(out, std::ios::binary);
  // Zeroed first, so a missing or short file leaves bytes that cannot match. The eight bytes
  // compared are the standard PNG signature; the rest of the image is not checked.
  char signature[8] = {};
  png.read(signature, 8);
  EXPECT_EQ(std::string(signature, 8), "\x89PNG\r\n\x1a\n");
  TempDir noKit("cli-nokit");
  EXPECT_EQ(run({"keyword", "icon", "Favorites", "--out", out}, {{"QZKEYWORDS_ROOT", noKit.path()}})
                .exitCode,
            4);
}

// A child process whose output is read while it runs.
class Running {
public:
  // Starts the child with stdout and stderr on two pipes and returns at once. argv[0] has to be a
  // path, since posix_spawn does not search PATH. The read ends are made non-blocking so that
  // drain can take what has arrived and return; otherwise a quiet child would hang the test.
  Running(const std::vector<std::string> &args, const std::map<std::string, std::string> &env) {
    int outPipe[2];
    int errPipe[2];
    EXPECT_EQ(::pipe(outPipe), 0);
    EXPECT_EQ(::pipe(errPipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The pointer arrays handed to posix_spawn refer to text held in these string vectors, so the
    // vectors must stay alive and unchanged until the call has returned.
    std::vector<std::string> argStrings = args;
    std::vector<char *> argv = qz::test::execPointers(argStrings);
    std::vector<std::string> envStrings = qz::test::environmentWith(env);
    std::vector<char *> envp = qz::test::execPointers(envStrings);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  // Covers a test that returns early from a failed assertion: the child is killed and reaped, so
  // it does not outlive the test. The guard matters because stop() sets the pid to -1, and kill
  // with -1 would signal every process the user may signal.
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // Waits until the child's stdout (or stderr) holds text.
  bool waitFor(const std::string &text, bool onStderr = false, int seconds = 20) {
    // The steady clock keeps the limit right even if the system time is changed. Running out of
    // time returns false instead of failing here, so the caller can print what the child did say.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // Output is gathered before each look, and both strings keep everything read so far. A text
      // that arrived before the call is therefore found at once, and waiting twice for the same
      // text does not wait for a second copy.
      drain();
      if ((onStderr ? err : out).find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Sends the signal, waits without a limit for the child to end, and returns its status. Signal 0
  // sends nothing, so stop(0) just collects a child that is already on its way out.
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // From here on the number may belong to another process, so the destructor must not use it.
    // The drain that follows picks up what the child wrote just before it ended.
    pid_ = -1;
    drain();
    // Follows the shell's convention: death by a signal counts as 128 plus its number, so SIGINT,
    // number 2, gives 130. A child that catches the signal and exits with 130 itself gives the
    // same result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }
  std::string out;
  std::string err;

private:
  // Empties both pipes into out and err. read returns a positive count while there is data, 0 once
  // the writing side is closed, and -1 when nothing is waiting; either of the last two ends the
  // loop for that pipe.
  void drain() {
    char buffer[4096];
    for (auto [fd, text] : {std::pair{out_, &out}, std::pair{err_, &err}}) {
      ssize_t n = 0;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Item locks on the last count of paths in the order a run walks them
// (byte order), held as another writer would hold them: a run cannot get
// past them before they are let go, or before its lock waits run out (5 s
// a file, and there are more of them than a run has threads).
std::vector<qz::ItemLock> holdLastInWalkOrder(std::vector<std::string> paths, size_t count) {
  // The paths are a copy, so sorting does not disturb the caller. Byte order is not number order:
  // among img0 to img19999 the last is img9999, since '9' sorts after '1'. With 20000 paths and a
  // count of 100, entries 19900 to 19999 of the sorted list are held. The count must not exceed
  // the number of paths, or the unsigned subtraction wraps round.
  std::sort(paths.begin(), paths.end());
  std::vector<qz::ItemLock> held;
  for (size_t i = paths.size() - count; i < paths.size(); ++i) {
    // Each lock lives as long as its object, so the returned vector is what keeps the files held:
    // the caller must store it, and clearing or destroying it lets them go.
    held.push_back(qz::ItemLock::path(paths[i].c_str()));
    EXPECT_TRUE(held.back()) << paths[i] << ": no item lock: " << std::strerror(errno);
  }
  return held;
}

// Each change waits for its announcement before the next one is made, so the order of the lines is
// fixed. The last comparison takes the whole output, which also catches an event told twice or one
// for a change that never happened.
TEST_F(AShellUser, WatchesTheKeywordListChangesAsTheyAreAnnounced) {
  // The commands below are not told a bus address, so the bus has to be up before the first of
  // them starts.
  qz::test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_EQ(run({"keywords", "reset"}).exitCode, 0);  // the list exists before watching
  Running watch({tool(), "watch"}, {{"HOME", home_.path()}});
  // A change made before the tool listens would go unannounced and the waits below would time out.
  // Its message on stderr is the sign that changes can begin, and keeps stdout free for the
  // events.
  ASSERT_TRUE(watch.waitFor("watching", true)) << watch.err;
  EXPECT_EQ(run({"keyword", "add", "Dunes"}).exitCode, 0);
  ASSERT_TRUE(watch.waitFor("Added\tDunes\n")) << watch.out;
  EXPECT_EQ(run({"keyword", "remove", "Dunes"}).exitCode, 0);
  ASSERT_TRUE(watch.waitFor("Removed\tDunes\n")) << watch.out;
  EXPECT_EQ(run({"keywords", "reset"}).exitCode, 0);
  ASSERT_TRUE(watch.waitFor("Reset\n")) << watch.out;
  EXPECT_EQ(watch.stop(SIGINT), 130);
  EXPECT_EQ(watch.out, "Added\tDunes\nRemoved\tDunes\nReset\n");

  // The address points to a socket that does not exist, which overrides the bus of this test. A
  // bus that cannot be reached has its own status, 5, apart from failures on files.
  const auto noBus = run({"watch"}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  EXPECT_EQ(noBus.exitCode, 5);
}

TEST_F(AShellUser, ReadsAndReplacesCommentsThroughTheFileManagerService) {
  qz::test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string a = file("a.jpg");
  // Angle brackets, semicolons and two-byte letters in one text: all must come back byte for byte.
  // The block command then takes out just what stands between the two tags.
  const std::string comment = "Holiday <QZKeywords>Beach;Sun;</QZKeywords> \xC3\xA9t\xC3\xA9";
  EXPECT_EQ(run({"comment", "set", a, comment}).exitCode, 0);
  EXPECT_EQ(rawXattr(a, "user.xdg.comment"), comment);
  EXPECT_EQ(run({"comment", "get", a}).out, comment + "\n");
  EXPECT_EQ(run({"comment", "block", a}).out, "Beach;Sun;\n");
  EXPECT_EQ(run({"comment", "append", a, "more"}).exitCode, 0);
  // The appended text is joined with a carriage return, not a newline, and the old comment stays
  // whole in front of it.
  EXPECT_EQ(rawXattr(a, "user.xdg.comment"), comment + "\rmore");
  const auto folder = run({"comment", "set", files_.path(), "a folder"});
  EXPECT_EQ(folder.exitCode, 0) << folder.err;
  EXPECT_EQ(run({"comment", "get", "--json", files_.path()}).out,
            "{\n  \"comment\": \"a folder\",\n  \"path\": \"" + files_.path() + "\"\n}\n");

  const std::string plain = file("plain.jpg");
  EXPECT_EQ(run({"comment", "block", plain}).exitCode, 1) << "no keyword block";
  const auto missing = run({"comment", "get", files_.path() + "/missing"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_EQ(lines(missing.err), 1u);
}

TEST_F(AShellUser, SaysSoWhenTheFileManagerServiceIsNotReachable) {
  const std::string a = file("a.jpg");
  const auto result = run({"comment", "get", a});  // the suite's bus address: disabled
  EXPECT_EQ(result.exitCode, 5);
  // rfind with start position 0 can match only at the very beginning, so this is a test for how
  // the line starts. The reason in brackets is left open, since its wording comes from the system.
  EXPECT_EQ(
      result.err.rfind("qzkeywords: " + a + ": the file-manager service is not reachable (", 0), 0U)
      << result.err;
  EXPECT_NE(result.err.find("XDG_DATA_DIRS"), std::string::npos) << "what to check";
  EXPECT_EQ(lines(result.err), 1u);
}

// Starts a large recursive run, interrupts it in the middle and then looks at each file. A file
// may be tagged or not, but a value other than the complete "Beach;" would mean that a write was
// cut short.
TEST_F(AShellUser, InterruptedBulkTaggingLeavesEveryFileTaggedOrUntouched) {
  const std::string folder = files_.makeDir("many");
  constexpr int kFiles = 20000;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(folder + "/img" + std::to_string(i));
    const int fd = ::open(paths.back().c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(run({"keywords", "-q"}).exitCode, 0);
  // However fast the run, it is still going when the signal comes: the last
  // files of its walk are held until it has ended.
  const std::vector<qz::ItemLock> held = holdLastInWalkOrder(paths, 100);
  Running add({tool(), "add", "-q", "-r", "Beach", folder}, {{"HOME", home_.path()}});
  // Interrupt once tagging is under way.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // img0 comes first in byte order, so its tag is the first sign that work has begun. The limit of
  // 60 seconds keeps a tool that never starts tagging from hanging the test.
  while (!rawXattr(folder + "/img0", kAttribute) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int status = add.stop(SIGINT);
  ASSERT_EQ(status, 130) << add.err;
  EXPECT_NE(add.err.find("interrupted:"), std::string::npos) << add.err;
  int tagged = 0;
  for (int i = 0; i < kFiles; ++i) {
    const auto value = rawXattr(folder + "/img" + std::to_string(i), kAttribute);
    if (value) {
      ASSERT_EQ(*value, "Beach;") << "img" << i;
      ++tagged;
    }
  }
  // Both bounds are needed: none tagged would mean the signal came before the work, all tagged
  // that it came too late. The hundred held files keep the second from happening on a fast
  // machine.
  EXPECT_GT(tagged, 0);
  EXPECT_LT(tagged, kFiles);
}

TEST_F(AShellUser, ShowsNoProgressBarWhenStderrIsNotATerminal) {
  const std::string folder = files_.makeDir("bulk");
  for (int i = 0; i < 3000; ++i) {
    file("bulk/img" + std::to_string(i));
  }
  // Stderr is captured, so it is no terminal. A bar needs a carriage return to redraw its line and
  // shows a rate, so neither may turn up in a log file or a pipe.
  const auto result = run({"add", "-r", "--to-list", "Beach", folder});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err.find('\r'), std::string::npos);
  EXPECT_EQ(result.err.find("files/s"), std::string::npos);
}

TEST_F(AShellUser, ShowsAProgressBarOnATerminalAndClearsIt) {
  const std::string folder = files_.makeDir("bulk");
  for (int i = 0; i < 12000; ++i) {
    file("bulk/img" + std::to_string(i));
  }
  // Work that lasts: one file stays locked by another writer until the run
  // has come close to it, and a second longer, so that the run takes longer
  // than the moment a quick one shows no bar in, however fast the machine.
  std::atomic<bool> locked{false};
  // The lock is taken and let go inside this thread, while the main thread runs the tool and waits
  // for it. The flag is set after the lock is held, and the tool starts only then; otherwise it
  // could pass img6000 before it was locked.
  std::thread writer([&] {
    const qz::ItemLock held = qz::ItemLock::path((folder + "/img6000").c_str());
    locked = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // In byte order img5999 comes just before img6, img60, img600 and img6000, so its tag shows
    // the run is about to meet the lock. The time limit lets the thread end even if that never
    // happens; join below would otherwise wait for ever.
    while (!rawXattr(folder + "/img5999", kAttribute) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One second is long enough for a bar to appear and well below the 5 seconds the tool waits
    // for a lock, so the held file is still tagged and the run succeeds.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  while (!locked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // script(1) gives the tool a pseudo-terminal for its output streams.
  const std::string command = tool() + " add -r --to-list Beach " + folder;
  // script's -e passes on the exit status of the command, without which a failing tool would look
  // successful. The record it keeps goes to /dev/null; the terminal output itself is captured,
  // with stdout and stderr mixed.
  const auto result = qz::test::runCommand({"script", "-q", "-e", "-c", command, "/dev/null"},
                                           {{"HOME", home_.path()}, {"TERM", "xterm"}}, "", 120);
  writer.join();
  ASSERT_EQ(result.exitCode, 0) << result.out;
  const size_t bar = result.out.find("/12000 files");  // the files below the folder
  ASSERT_NE(bar, std::string::npos) << "no progress bar on a terminal: " << result.out;
  // The searches start at the bar, not at the beginning, because "/s" could also occur in a path
  // printed earlier.
  EXPECT_NE(result.out.find("/s", bar), std::string::npos) << "no rate: " << result.out;
  EXPECT_NE(result.out.find(" left", bar), std::string::npos) << "no time left: " << result.out;
  // The last thing written to the line is the erase that takes the bar away.
  const size_t lastBar = result.out.rfind("files");
  // Carriage return and the escape sequence "erase to end of line" must follow the last mention of
  // files. An erase between two redraws would not do, as the search starts after the final one.
  EXPECT_NE(result.out.find("\r\033[K", lastBar), std::string::npos) << "the bar is left behind";
  EXPECT_EQ(*rawXattr(folder + "/img11999", kAttribute), "Beach;");
}

TEST_F(AShellUser, AlertSaysSoWhenItCannotBeShownAnywhere) {
  // setsid starts the tool in a session without a controlling terminal, so it cannot reach the
  // terminal the tests were started from; -w waits and passes on the status. With both display
  // variables empty, no place to show the alert is left.
  const auto result = qz::test::runCommand(
      {"setsid", "-w", tool(), "alert", "Title %d", "Message %s <b>"},
      {{"HOME", home_.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, "", 20);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.err, "qzkeywords: no alert could be shown (no display and no terminal)\n");
  // On a terminal it is shown, and Enter dismisses it.
  const std::string command = tool() + " alert 'Title %d' 'Message <b>'";
  const auto shown = qz::test::runCommand(
      {"script", "-q", "-e", "-c", command, "/dev/null"},
      {{"HOME", home_.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"TERM", "xterm"}}, "\n",
      20);
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_NE(shown.out.find("Title %d"), std::string::npos) << shown.out;
}

// --- Reading changes nothing; every failure is told, with its own status ---

// What an independent reader (Python's os.lstat, os.listxattr, and the bytes
// of each regular file) sees of every item at and under the given paths:
// times to the nanosecond, attribute names, contents. Two equal snapshots
// mean nothing was written, created or removed there.
std::string snapshot(const std::vector<std::string> &paths) {
  // The change time is what makes this strict: a program can set the modification time back, but
  // not the change time. Access times are left out, as reading a file may alter them, this
  // script's own reading included. Links are described but not followed, and attribute values are
  // covered through the change time, not printed.
  std::vector<std::string> args = {
      qz::test::python3(), "-c",
      "import os,sys,hashlib\n"
      "def show(p):\n"
      "  st=os.lstat(p)\n"
      "  data=''\n"
      "  if os.path.isfile(p) and not os.path.islink(p):\n"
      "    data=hashlib.sha256(open(p,'rb').read()).hexdigest()\n"
      "  names=[] if os.path.islink(p) else sorted(os.listxattr(p))\n"
      "  print(p, oct(st.st_mode), st.st_mtime_ns, st.st_ctime_ns, names, data)\n"
      "for top in sys.argv[1:]:\n"
      "  show(top)\n"
      "  for root,dirs,files in os.walk(top):\n"
      "    for n in sorted(dirs+files): show(os.path.join(root,n))\n"};
  // With -c Python takes the script as argument zero, so the paths start at sys.argv[1].
  args.insert(args.end(), paths.begin(), paths.end());
  const auto result = qz::test::runCommand(args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

// Each command is one string, split at spaces by words() before it runs, so neither path may
// contain a space. The commands cover yes and no answers, both list formats, recursion and folder
// searches.
std::vector<std::string> readCommands(const std::string &image, const std::string &folder) {
  return {"list " + image,    "list --json " + image, "list -r " + folder,    "has beach " + image,
          "has Sun " + image, "is-favorite " + image, "find Beach " + folder, "used " + folder};
}

// Splits at spaces and drops empty pieces, so "a  b" gives two words. At the last word no space is
// found and its end is the length of the line; start then becomes one more than the length, which
// ends the loop.
std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t space = line.find(' ', start);
    const size_t end = space == std::string::npos ? line.size() : space;
    if (end > start) {
      out.push_back(line.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

TEST_F(AShellUser, ReadCommandsWriteNothingOnDisk) {
  const std::string image = file("a.jpg");
  qz::test::setRawXattr(image, kAttribute, "Beach;Favorites;");
  ASSERT_EQ(run({"keyword", "add", "Dunes"}).exitCode, 0);
  const std::string prefs = home_.path() + "/Library/Preferences/com.qz.Tessaly.keywords.plist";
  ASSERT_EQ(::access(prefs.c_str(), F_OK), 0) << "the keyword list exists before the reads";
  // Any write from here on gives a later change time than the one seen now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Taken once and compared after each command, so the first command that writes is named by its
  // trace, and the ones after it fail too. Status 1 is accepted, since "no" is a proper answer.
  const std::string before = snapshot({home_.path(), files_.path()});
  for (const auto &command : readCommands(image, files_.path())) {
    SCOPED_TRACE(command);
    const auto result = run(words(command));
    EXPECT_LE(result.exitCode, 1) << result.err;
    EXPECT_EQ(snapshot({home_.path(), files_.path()}), before);
  }
}

TEST_F(AShellUser, ReadCommandsCreateNothingInAHomeWithoutAKeywordList) {
  const std::string image = file("a.jpg");
  // The tag is written directly, not with the tool, because an earlier run of the tool might
  // itself create something in the home folder and spoil the check for an empty one.
  qz::test::setRawXattr(image, kAttribute, "Beach;");
  for (const auto &command : readCommands(image, files_.path())) {
    SCOPED_TRACE(command);
    EXPECT_LE(run(words(command)).exitCode, 1);
    EXPECT_TRUE(std::filesystem::is_empty(home_.path())) << snapshot({home_.path()});
  }
}

// The user may read the image but not write it, and may not write the home
// folder either: every read command still answers.
TEST_F(AShellUser, ReadCommandsAnswerForAFileTheUserCannotWrite) {
  ASSERT_EQ(::chmod(files_.path().c_str(), 0755), 0);
  const std::string image = file("a.jpg");
  qz::test::setRawXattr(image, kAttribute, "Beach;Favorites;");
  ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
  // Read and enter, but no writing, for everyone. The mode is set back after the loop.
  ASSERT_EQ(::chmod(home_.path().c_str(), 0555), 0);
  // The setup has just changed the image's attribute and mode. The pause makes sure that a later
  // write gets a change time that differs from the one in the snapshot.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string before = snapshot({files_.path()});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"list", image}, 0, "Beach\nFavorites\n"},
      {{"has", "BEACH", image}, 0, ""},
      {{"has", "Sun", image}, 1, ""},
      {{"is-favorite", image}, 0, ""},
      {{"find", "beach", files_.path()}, 0, image + "\n"},
      {{"used", files_.path()}, 0, "1\tBeach\n1\tFavorites\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), tool());
    // Output is compared inside the callback, because only a number comes back from it. 100 is
    // none of the statuses in the table, so wrong output cannot pass for an answer of the tool.
    const int status = qz::test::runUnprivileged([&] {
      const auto result = qz::test::runCommand(argv, {{"HOME", home_.path()}});
      if (result.out != c.out || !result.err.empty()) {
        std::fprintf(stderr, "out: %s\nerr: %s\n", result.out.c_str(), result.err.c_str());
        return 100;
      }
      return result.exitCode;
    });
    EXPECT_EQ(status, c.status) << "100: other output (on stderr above)";
  }
  ::chmod(home_.path().c_str(), 0755);
  EXPECT_EQ(snapshot({files_.path()}), before);
}

TEST_F(AShellUser, FailsOnAStoredValueThatIsNotUTF8AndKeepsIt) {
  const std::string g = file("g.jpg");
  // The literal is split because a hex escape takes in all hex digits that follow: B, a and d are
  // hex digits, so "\xFFBad" would be read as one oversized character.
  const std::string value = "Good;\xFF"
                            "Bad;";
  qz::test::setRawXattr(g, kAttribute, value);
  // Commands that read share this sentence; those that edit put the path first and say what could
  // not be done. In both cases the valid "Good" in front of the bad byte does not help: the value
  // is refused as a whole and must stay byte for byte.
  const std::string unreadable = "the keywords of " + g + " cannot be read (not UTF-8)";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"list", g}, "qzkeywords: " + unreadable + "\n"},
      {{"list", "--json", g}, "qzkeywords: " + unreadable + "\n"},
      {{"has", "Good", g}, "qzkeywords: " + unreadable + "\n"},
      {{"is-favorite", g}, "qzkeywords: " + unreadable + "\n"},
      {{"find", "Good", files_.path()}, "qzkeywords: " + unreadable + "\n"},
      {{"used", files_.path()}, "qzkeywords: " + unreadable + "\n"},
      {{"remove", "Good", g},
       "qzkeywords: " + g + ": cannot remove \"Good\": its keywords cannot be read (not UTF-8)\n"},
      {{"add", "-q", "New", g},
       "qzkeywords: " + g + ": cannot add \"New\": its keywords cannot be read (not UTF-8)\n"},
      {{"favorite", g},
       "qzkeywords: " + g +
           ": cannot add \"Favorites\": its keywords cannot be read (not UTF-8)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    const auto result = run(c.args);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(rawXattr(g, kAttribute), value);
  }
  // A program reading the JSON still gets a valid, empty array; the failure itself is told by the
  // status and stderr.
  EXPECT_EQ(run({"list", "--json", g}).out, "[]\n") << "nothing listed for it";
  const auto german = run({"list", g}, {{"LANG", "de_DE.UTF-8"}});
  EXPECT_EQ(german.err,
            "qzkeywords: die Stichwörter von " + g + " können nicht gelesen werden (kein UTF-8)\n");
  const auto french = run({"list", g}, {{"LANGUAGE", "fr"}});
  EXPECT_EQ(french.err,
            "qzkeywords: les mots-clés de " + g + " ne peuvent pas être lus (pas en UTF-8)\n");
}

TEST_F(AShellUser, FailsOnAFileTheUserCannotRead) {
  ASSERT_EQ(::chmod(files_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home_.path().c_str(), 0777), 0);
  const std::string sub = files_.makeDir("sub");
  const std::string closed = file("sub/closed.jpg");
  const std::string open = file("sub/open.jpg");
  qz::test::setRawXattr(closed, kAttribute, "Beach;");
  qz::test::setRawXattr(open, kAttribute, "Sun;");
  // Closed after the attribute is set, because writing an attribute needs write permission on the
  // file. Reading one needs read permission, so the other user can see that the file exists but
  // not what it carries.
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  const std::string denied =
      "qzkeywords: the keywords of " + closed + " cannot be read (permission denied)\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"list", closed}, "", denied},
      {{"list", "-r", sub}, open + ": Sun\n", denied},
      {{"has", "Beach", closed}, "", denied},
      {{"is-favorite", closed}, "", denied},
      {{"remove", "Beach", closed},
       "",
       "qzkeywords: " + closed +
           ": cannot remove \"Beach\": its keywords cannot be read (permission denied)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), tool());
    const int status = qz::test::runUnprivileged([&] {
      const auto result = qz::test::runCommand(argv, {{"HOME", home_.path()}});
      // The recursive row is the one with both texts filled: the readable file is listed and the
      // closed one reported in the same run, and the status is still 3.
      if (result.out != c.out || result.err != c.err) {
        std::fprintf(stderr, "out: %s\nerr: %s\n", result.out.c_str(), result.err.c_str());
        return 100;
      }
      return result.exitCode;
    });
    EXPECT_EQ(status, 3) << "100: other output (on stderr above)";
  }
  ::chmod(closed.c_str(), 0644);
  // Possible again because the mode has just been opened; the refused removal must have left the
  // keyword in place.
  EXPECT_EQ(rawXattr(closed, kAttribute), "Beach;");
}

TEST_F(AShellUser, EveryCommandThatNeedsTheKitSaysItIsMissing) {
  const std::string a = file("a.jpg");
  qz::test::setRawXattr(a, kAttribute, "Beach;Favorites;");
  const std::string missing = "/nokit";
  const std::string line = "qzkeywords: the kit is not installed (no kit bundle at " + missing +
                           "/Library/Application Support/Orvessa/Imaging/QZ Keywords Kit.bundle, "
                           "under QZKEYWORDS_ROOT=" +
                           missing + ")\n";
  // The file carries Beach and Favorites, so each of these commands would have something to find,
  // remove or report. Without the kit they must all give the same single line and nothing on
  // stdout, so that an empty answer is not taken for "no keywords".
  const std::vector<std::vector<std::string>> commands = {
      {"add", "Beach", a},    {"remove", "Beach", a}, {"list", a},
      {"list", "--json", a},  {"has", "Beach", a},    {"favorite", a},
      {"unfavorite", a},      {"is-favorite", a},     {"find", "Beach", files_.path()},
      {"used", files_.path()}};
  for (const auto &args : commands) {
    SCOPED_TRACE(args.front());
    const auto result = run(args, {{"QZKEYWORDS_ROOT", missing}});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.err, line);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(rawXattr(a, kAttribute), "Beach;Favorites;");
}

// The link exists but its target does not. The message names the link, which is what the user
// typed, and gives the reason found behind it; it must not claim success or say "no keywords".
TEST_F(AShellUser, NamesAMissingLinkTargetAsTheReason) {
  const std::string link = files_.path() + "/dangling.jpg";
  ASSERT_EQ(::symlink("nowhere.jpg", link.c_str()), 0);
  const auto added = run({"add", "-q", "Beach", link});
  EXPECT_EQ(added.exitCode, 3);
  EXPECT_EQ(added.err,
            "qzkeywords: " + link + ": cannot add \"Beach\": no such file or directory\n");
  const auto listed = run({"list", link});
  EXPECT_EQ(listed.exitCode, 3);
  EXPECT_EQ(listed.err, "qzkeywords: " + link + ": no such file or directory\n");
}

TEST_F(AShellUser, NamesAFileAnotherWriterKeepsBusy) {
  const std::string f = file("f.jpg");
  qz::test::setRawXattr(f, kAttribute, "Sun;");
  // Held by the test itself until the end of the test, so the reading command at the end also runs
  // while the file is locked.
  const qz::ItemLock held = qz::ItemLock::path(f.c_str());
  ASSERT_TRUE(held) << "no item lock: " << std::strerror(errno);
  // Cuts the tool's wait for a lock from 5 seconds to 200 milliseconds, so that the three refused
  // edits do not slow the suite down.
  const std::map<std::string, std::string> shortWait = {{"QZ_ITEM_LOCK_TIMEOUT_MS", "200"}};
  // Straight through the handler (-q), and with the tool's own test of
  // what the file carries (the count is noted).
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"add", "-q", "Beach", f}, {"add", "Beach", f}}) {
    const auto added = run(args, shortWait);
    EXPECT_EQ(added.exitCode, 3);
    EXPECT_EQ(added.err,
              "qzkeywords: " + f +
                  ": cannot add \"Beach\": busy: another program is editing its keywords\n");
  }
  const auto removed = run({"remove", "Sun", f}, shortWait);
  EXPECT_EQ(removed.exitCode, 3);
  EXPECT_EQ(removed.err,
            "qzkeywords: " + f +
                ": cannot remove \"Sun\": busy: another program is editing its keywords\n");
  EXPECT_EQ(rawXattr(f, kAttribute), "Sun;");
  const auto listed = run({"list", f}, shortWait);
  EXPECT_EQ(listed.exitCode, 0) << "reading takes no lock: " << listed.err;
  EXPECT_EQ(listed.out, "Sun\n");
}

TEST_F(AShellUser, RefusesKeywordsThatCannotBeStoredBeforeWritingAnything) {
  const std::string f = file("f.jpg");
  qz::test::setRawXattr(f, kAttribute, "a;b;");
  // Makes sure the preferences file exists, so that its bytes can be compared before and after the
  // refused commands.
  ASSERT_EQ(run({"keyword", "add", "Dunes"}).exitCode, 0);
  const std::string prefs = home_.path() + "/Library/Preferences/com.qz.Tessaly.keywords.plist";
  const std::string list = qz::test::readFile(prefs);
  const std::string separator =
      "qzkeywords: the keyword contains \";\", which separates keywords\n";
  const std::string control = "qzkeywords: the keyword contains a control character\n";
  // A semicolon inside a keyword would split it in two when the value is read back, "a;b" becoming
  // a and b, which this file really carries. So remove and has must refuse it as well, not act on
  // the two parts. Control characters are refused from both ends of their range, up to 0x1F and
  // 0x7F.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add", "a;b", f}, separator},
      {{"add", "--to-list", "x;", f}, separator},
      {{"remove", "a;b", f}, separator},
      {{"has", "a;b", f}, separator},
      {{"find", ";", files_.path()}, separator},
      {{"keyword", "add", "a;b"}, separator},
      {{"keyword", "add", "Tab\there"}, control},
      {{"add", "Line\nbreak", f}, control},
      {{"add", "Bell\x07", f}, control},
      {{"add", "Unit\x1F", f}, control},
      {{"add", "Delete\x7F", f}, control},
      {{"keyword", "add", "Escape\x1B[31m"}, control},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto result = run(c.args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(rawXattr(f, kAttribute), "a;b;");
  EXPECT_EQ(qz::test::readFile(prefs), list);
  // What the checks let through is stored as given.
  EXPECT_EQ(run({"add", "-q", "Caf\xC3\xA9 \xE2\x80\x94 2024", f}).exitCode, 0);
  EXPECT_EQ(rawXattr(f, kAttribute), "a;b;Caf\xC3\xA9 \xE2\x80\x94 2024;");
}

// One row for each status of the manual page's table.
TEST_F(AShellUser, ExitsWithEveryStatusOfTheManualPage) {
  const std::string tagged = file("tagged.jpg");
  qz::test::setRawXattr(tagged, kAttribute, "Beach;");
  const std::string broken = file("broken.jpg");
  qz::test::setRawXattr(broken, kAttribute, "\xFF;");
  struct Case {
    const char *meaning;
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"yes", {"has", "beach", tagged}, 0},
      {"done", {"add", "-q", "Sun", tagged}, 0},
      {"no", {"has", "Mountain", tagged}, 1},
      {"nothing found", {"find", "Mountain", tagged}, 1},
      {"usage", {"has", "a;b", tagged}, 2},
      {"failure", {"list", broken}, 3},
      {"no kit", {"list", tagged}, 4, {{"QZKEYWORDS_ROOT", "/nokit"}}},
      {"no service", {"comment", "get", tagged}, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.meaning);
    const auto result = run(c.args, c.env);
    EXPECT_EQ(result.exitCode, c.status) << result.err;
  }
  // Interrupted: bulk tagging stopped by SIGINT (while it surely runs: the
  // last files of its walk are held until it has ended).
  const std::string folder = files_.makeDir("many");
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; ++i) {
    paths.push_back(folder + "/img" + std::to_string(i));
    const int fd = ::open(paths.back().c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Must stand before the running tool, as the held files are what keeps the run from finishing
  // before the signal arrives.
  const std::vector<qz::ItemLock> held = holdLastInWalkOrder(paths, 100);
  Running add({tool(), "add", "-q", "-r", "Beach", folder}, {{"HOME", home_.path()}});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!rawXattr(folder + "/img0", kAttribute) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(add.stop(SIGINT), 130) << add.err;
}

// --- Recursion and bulk tagging on all cores ---

// -r on an edit stands for the files below the folder (never its XMP
// sidecars, never links); with --folders for the folder itself and every
// folder below too. The commands that only read list folders as well.
TEST_F(AShellUser, RecursionCoversTheFolderItselfAndEverythingBelowIt) {
  const std::string top = files_.makeDir("top");
  const std::string a = file("top/a.jpg");
  const std::string aSidecar = file("top/a.jpg.xmp");
  files_.makeDir("top/sub");
  const std::string sub = top + "/sub";
  const std::string b = file("top/sub/b.jpg");
  const std::string bSidecar = file("top/sub/b.XMP");
  files_.makeDir("top/sub/deeper");
  const std::string deeper = sub + "/deeper";
  ASSERT_EQ(::symlink(a.c_str(), (top + "/link.jpg").c_str()), 0);
  // A folder comes before its contents and its files before its subfolders. The link and both
  // sidecars are left out on purpose; the listing below is compared with this order line by line.
  const std::vector<std::string> items = {top, a, sub, b, deeper};  // the order of the walk

  const auto filesOnly = run({"add", "-r", "Beach", top});
  ASSERT_EQ(filesOnly.exitCode, 0) << filesOnly.err;
  // Two files, a.jpg and b.jpg: the link to a.jpg is not counted a second time, and the sidecars
  // are skipped in either letter case, .xmp and .XMP.
  EXPECT_NE(filesOnly.err.find("tagged 2 files with \"Beach\""), std::string::npos)
      << filesOnly.err;
  for (const auto &item : {a, b}) {
    EXPECT_EQ(rawXattr(item, kAttribute), "Beach;") << item;
  }
  for (const auto &item : {top, sub, deeper, aSidecar, bSidecar}) {
    EXPECT_EQ(rawXattr(item, kAttribute), std::nullopt) << item << ": not a file -r edits";
  }

  // The two images already carry Beach from the run before, so this also shows that adding again
  // leaves a single entry while the three folders get theirs.
  ASSERT_EQ(run({"add", "-q", "-r", "--folders", "Beach", top}).exitCode, 0);
  for (const auto &item : items) {
    EXPECT_EQ(rawXattr(item, kAttribute), "Beach;") << item;
  }
  for (const auto &item : {aSidecar, bSidecar}) {
    EXPECT_EQ(rawXattr(item, kAttribute), std::nullopt) << item << ": a sidecar is never edited";
  }
  const auto listed = run({"list", "-r", top});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  std::string expected;
  for (const auto &item : items) {
    expected += item + ": Beach\n";
  }
  EXPECT_EQ(listed.out, expected) << "folder first, then its files, then each subfolder";

  ASSERT_EQ(run({"favorite", "-q", "-r", "--folders", top}).exitCode, 0);
  // Each folder and image is a favourite by now, but the two sidecars are not, and one "no" makes
  // the whole answer 1.
  EXPECT_EQ(run({"is-favorite", "-q", "-r", top}).exitCode, 1)
      << "is-favorite -r asks of every item, and the sidecars are none";
  // This folder is empty and the deepest one, so its value shows that the walk reaches folders
  // that hold no files.
  EXPECT_EQ(rawXattr(deeper, kAttribute), "Beach;Favorites;");
  ASSERT_EQ(run({"unfavorite", "-q", "-r", "--folders", top}).exitCode, 0);
  EXPECT_EQ(rawXattr(deeper, kAttribute), "Beach;");

  // What find shows after remove -r --folders: nothing (the folder included).
  ASSERT_EQ(run({"remove", "-q", "-r", "--folders", "Beach", top}).exitCode, 0);
  for (const auto &item : items) {
    EXPECT_EQ(rawXattr(item, kAttribute), std::nullopt) << item;
  }
  const auto found = run({"find", "Beach", top});
  EXPECT_EQ(found.exitCode, 1);
  EXPECT_EQ(found.out, "");
}

// A folder named without -r is edited itself, and the run says so once,
// however many folders were named; -q, --folders and a run of files alone
// say nothing.
TEST_F(AShellUser, SaysOnceThatAFolderNamedWithoutRecursionWasEditedItself) {
  const std::string one = files_.makeDir("one");
  const std::string two = files_.makeDir("two");
  const std::string inside = file("one/inside.jpg");
  const std::string loose = file("loose.jpg");
  const std::string note = "only the folder itself was edited, not what it holds (-r edits the "
                           "files inside it)";
  const std::string notes = "2 folders were named: only the folders themselves were edited, not "
                            "what they hold (-r edits the files inside them)";
  struct Case {
    std::vector<std::string> args;
    std::string said;  // on stderr, or empty for nothing of the kind
  };
  // The rows run in order on the same folders, and the value checked at the end depends on it:
  // Beach is added, set replaces it with Sea, favorite appends Favorites, remove with -n changes
  // nothing, and add -q appends Beach. The later --folders row finds Beach present and adds no
  // second one.
  const std::vector<Case> cases = {
      {{"add", "--to-list", "Beach", one}, "qzkeywords: " + one + " is a folder: " + note + "\n"},
      {{"add", "--to-list", "Beach", one, two, loose}, "qzkeywords: " + notes + "\n"},
      {{"set", "-k", "Sea", one, two}, notes},
      {{"favorite", one}, note},
      {{"remove", "-n", "Beach", one}, "only the folder itself would be edited, not what it holds"},
      {{"add", "-q", "Beach", one}, ""},
      {{"add", "--folders", "--to-list", "Beach", one}, ""},
      {{"add", "--to-list", "Beach", loose}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto result = run(c.args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    if (c.said.empty()) {
      EXPECT_EQ(result.err.find("folder"), std::string::npos) << result.err;
      continue;
    }
    const size_t at = result.err.find(c.said);
    EXPECT_NE(at, std::string::npos) << result.err;
    // Searching again from one character after the first match finds a repeated note.
    EXPECT_EQ(result.err.find(c.said, at + 1), std::string::npos) << "said once: " << result.err;
    if (c.args.front() == "add" && c.args.size() == 3) {
      EXPECT_EQ(result.err, c.said);
    }
  }
  EXPECT_EQ(rawXattr(one, kAttribute), "Sea;Favorites;Beach;");
  EXPECT_EQ(rawXattr(inside, kAttribute), std::nullopt) << "what a folder holds is not edited";
}

// A folder named through a link (as a path with or without a trailing
// slash) is walked, by the commands that list and by those that edit; a
// link met inside the walk is neither followed nor listed.
TEST_F(AShellUser, WalksAFolderNamedThroughALink) {
  const std::string dcim = files_.makeDir("DCIM");
  const std::string photo = file("DCIM/IMG_0001.jpg");
  files_.makeDir("elsewhere");
  const std::string outside = file("elsewhere/outside.jpg");
  // Relative link targets are resolved from the folder that holds the link, so "../elsewhere"
  // inside DCIM means the folder beside it. It leads to a tagged file, which would show up at once
  // if the walk followed it.
  ASSERT_EQ(::symlink("../elsewhere", (dcim + "/inner link").c_str()), 0);
  files_.makeDir("Best of");
  const std::string card = files_.path() + "/Best of/card";
  ASSERT_EQ(::symlink("../DCIM", card.c_str()), 0);
  qz::test::setRawXattr(outside, kAttribute, "Beach;");

  for (const std::string &named : {card, card + "/"}) {
    SCOPED_TRACE(named);
    // The same text is expected for both ways of naming the folder: a trailing slash must not give
    // a double slash, and the path shown goes through the link the user named, not through DCIM.
    const std::string shown = card + "/IMG_0001.jpg";
    const auto added = run({"add", "-q", "-r", "--json", "Beach", named});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    // With the last argument false a parse error gives a discarded value instead of an exception,
    // so the next line can fail with the output printed.
    const auto json = nlohmann::json::parse(added.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << added.out;
    ASSERT_EQ(json["files"].size(), 1U) << added.out;
    EXPECT_EQ(json["files"][0]["path"], shown);
    EXPECT_EQ(rawXattr(photo, kAttribute), "Beach;");

    const auto listed = run({"list", "-r", named});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, shown + ": Beach\n") << "the folder first (it has no keywords)";
    // Takes the tag off again so that the second round, with the trailing slash, starts from the
    // same state and really has something to add.
    ASSERT_EQ(run({"remove", "-q", "-r", "Beach", named}).exitCode, 0);
    EXPECT_EQ(rawXattr(photo, kAttribute), std::nullopt);
  }
  EXPECT_EQ(rawXattr(outside, kAttribute), "Beach;") << "the link inside is not followed";
}

TEST_F(AShellUser, ListsWithNULSeparatedLines) {
  // A newline is allowed in a file name, so output split at newlines could not be read back
  // reliably; with NUL as the separator the name comes through whole.
  const std::string odd = file("odd\nname.jpg");
  const std::string plain = file("plain.jpg");
  qz::test::setRawXattr(odd, kAttribute, "Sun;Beach;");
  qz::test::setRawXattr(plain, kAttribute, "Sea;");
  const auto one = run({"list", "-0", odd});
  EXPECT_EQ(one.exitCode, 0);
  // The length is given because the constructor would otherwise stop at the first NUL: 3 letters
  // and a NUL, then 5 letters and a NUL, make 10.
  EXPECT_EQ(one.out, std::string("Sun\0Beach\0", 10));
  const auto two = run({"list", "--null", odd, plain});
  EXPECT_EQ(two.exitCode, 0);
  EXPECT_EQ(two.out, odd + ": Sun; Beach" + '\0' + plain + ": Sea" + '\0');
}

// `list` with plain paths runs without the parser: what it prints, says and
// returns is what the same paths after "--" (through the parser) give,
// bare words the parser knows elsewhere ("help", a command's name) included.
TEST_F(AShellUser, ListsThePlainPathsAsThroughTheParser) {
  const std::string tagged = file("tagged.jpg");
  const std::string other = file("a=b.jpg");
  const std::string untagged = file("untagged.jpg");
  file("help");
  file("keywords");
  qz::test::setRawXattr(tagged, kAttribute, "Beach;Sun;");
  qz::test::setRawXattr(other, kAttribute, "Sea;");
  qz::test::setRawXattr(files_.path() + "/help", kAttribute, "Help;");
  qz::test::setRawXattr(files_.path() + "/keywords", kAttribute, "Words;");
  const std::string missing = files_.path() + "/missing.jpg";
  struct Case {
    const char *name;
    std::vector<std::string> paths;
    int status;
    std::string out;
  } cases[] = {
      {"one file", {tagged}, 0, "Beach\nSun\n"},
      {"two files", {tagged, other}, 0, tagged + ": Beach; Sun\n" + other + ": Sea\n"},
      {"no keywords", {untagged}, 0, ""},
      {"a missing file", {missing}, 3, ""},
      {"a missing file among others",
       {tagged, missing, other},
       3,
       tagged + ": Beach; Sun\n" + other + ": Sea\n"},
      {"the word help", {"help"}, 0, "Help\n"},
      {"a command's name", {"keywords"}, 0, "Words\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The shell first changes into the test folder, so that the bare words "help" and "keywords"
    // name files there. $0 is the folder, and "$@" is the tool with its arguments. The tool's path
    // must be absolute to be found after the change of folder.
    std::vector<std::string> plain = {"/bin/sh",     "-c",   "cd \"$0\" && exec \"$@\"",
                                      files_.path(), tool(), "list"};
    plain.insert(plain.end(), c.paths.begin(), c.paths.end());
    std::vector<std::string> parsed = plain;
    // Six entries stand before the paths: the shell, -c, the script, the folder, the tool and
    // "list". Position 6 therefore puts "--" right before the first path, the one difference
    // between the two runs.
    parsed.insert(parsed.begin() + 6, "--");
    const auto direct = qz::test::runCommand(plain, {{"HOME", home_.path()}});
    const auto through = qz::test::runCommand(parsed, {{"HOME", home_.path()}});
    EXPECT_EQ(direct.exitCode, c.status) << direct.err;
    EXPECT_EQ(direct.out, c.out);
    EXPECT_EQ(direct.exitCode, through.exitCode);
    EXPECT_EQ(direct.out, through.out);
    EXPECT_EQ(direct.err, through.err);
    // Ties the message to the status in both directions: the missing path is named in the failing
    // rows and is not mentioned in the others.
    EXPECT_EQ(direct.err.find(missing) != std::string::npos, c.status != 0) << direct.err;
  }
}

// A run stopped by Ctrl-C while every worker is busy: the files being
// tagged are finished whole, no other is touched, and the count told is
// exactly the number of items tagged.
TEST_F(AShellUser, AnInterruptedParallelRunFinishesTheFilesBegunAndCountsThem) {
  const std::string folder = files_.makeDir("many");
  constexpr int kFiles = 3000;
  constexpr int kFirstHeld = 1000;
  constexpr int kHeld = 100;  // more than the tool has threads
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    // Four digits with leading zeros are enough for 0 to 2999 and make the walk order predictable:
    // the 1000 free files come first, then the 100 held ones, then the remaining 1900.
    std::snprintf(name, sizeof name, "/img%04d", i);  // byte order is number order
    names.push_back(folder + name);
    const int fd = ::open(names.back().c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(run({"keywords", "-q"}).exitCode, 0);
  // Another writer holds a run of files: every worker ends up waiting on one.
  std::vector<qz::ItemLock> held;
  for (int i = kFirstHeld; i < kFirstHeld + kHeld; ++i) {
    held.push_back(qz::ItemLock::path(names[static_cast<size_t>(i)].c_str()));
    ASSERT_TRUE(held.back());
  }
  Running add({tool(), "add", "-q", "-r", "Beach", folder}, {{"HOME", home_.path()}});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The last file before the held block. Once it is tagged, the workers have nothing left to take
  // but held files.
  while (!rawXattr(names[kFirstHeld - 1], kAttribute) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(rawXattr(names[kFirstHeld - 1], kAttribute)) << "the run did not get going";
  // The interruption comes once every worker waits on a held file, and the
  // files are let go once the tool has taken it, so that no worker can
  // take another file in between. (All of it well within the 5 s a worker
  // waits for a lock.)
  ASSERT_TRUE(qz::test::waitUntilWorkersSleep(add.pid()))
      << "the workers did not all come to wait on the held files";
  ::kill(add.pid(), SIGINT);
  ASSERT_TRUE(qz::test::waitUntilSignalTaken(add.pid(), SIGINT)) << "the tool did not take SIGINT";
  // Each waiting worker now gets its lock and completes the one file it had begun. Letting go
  // before the signal was taken would allow it to start another, and the count would no longer be
  // predictable.
  held.clear();  // the files begun can now be finished
  // Signal 0 sends nothing: the interruption was already sent above, and this just waits for the
  // tool to finish and collects its status and last output.
  ASSERT_EQ(add.stop(0), 130) << add.err;

  EXPECT_EQ(rawXattr(folder, kAttribute), std::nullopt) << "-r edits what is below the folder";
  size_t tagged = 0;
  int inFlight = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string &path = names[static_cast<size_t>(i)];
    const auto value = rawXattr(path, kAttribute);
    // The value is printed only when the check fails, and it can fail only when there is a value,
    // so reading it in the message is valid.
    EXPECT_TRUE(!value || *value == "Beach;") << path << ": " << *value;
    for (const auto &name : qz::test::rawXattrNames(path)) {
      EXPECT_EQ(name.find("qztempkey"), std::string::npos) << path << ": probe left behind";
    }
    if (value) {
      ++tagged;
      if (i >= kFirstHeld) {
        ++inFlight;
      }
    }
    if (i < kFirstHeld) {
      EXPECT_TRUE(value) << path << ": taken before the interruption, yet untagged";
    }
  }
  // Files from number 1000 on can be tagged only if a worker was waiting on them, so there is at
  // least one, and fewer than the 100 held because there are fewer threads than that.
  EXPECT_GT(inFlight, 0) << "no file was in progress at the interruption";
  EXPECT_LT(inFlight, kHeld) << "files were taken after the interruption";
  // The number told must match the files on disk exactly. With eight workers waiting, for example,
  // the 1000 free files and 8 held ones are tagged, and the line reads 1008 of 3000.
  EXPECT_EQ(add.err, "qzkeywords: interrupted: " + std::to_string(tagged) + " of " +
                         std::to_string(kFiles) + " files done, the others untouched\n");
}

}  // namespace

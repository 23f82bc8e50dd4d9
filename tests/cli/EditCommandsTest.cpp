// qzkeywords set, clear, copy, rename and merge, and add and remove with
// several keywords, run as a user runs them: the built executable on real
// files, each result read back by Python (os.getxattr, plistlib), a HOME of
// each test's own.

#include "TestSupport.h"
#include "engine/KitMatch_p.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unicode/normalizer2.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using qz::test::CommandResult;
using qz::test::TempDir;

// The Python script in attributes() spells this name out again as a literal, so the two must
// change together.
constexpr const char *kAttribute = "user.QZKeywords";
// The same text the script prints for ENODATA. An attribute that is present but empty arrives as
// "" instead, so a clear that left an empty value behind would not pass for one that removed the
// attribute.
constexpr const char *kNone = "<none>";

std::string tool() {
  return qz::test::toolPath();
}

// The keyword attribute of each path as os.getxattr reads it (bytes as
// Latin-1 would garble UTF-8: kept as surrogate escapes, given back as the
// raw bytes); kNone for no attribute.
std::map<std::string, std::string> attributes(const std::vector<std::string> &paths) {
  // The script turns each value into a list of byte numbers, so a value that is not UTF-8 passes
  // through JSON unharmed: "A\xFF;" travels as [65, 255, 59]. A failure other than ENODATA becomes
  // "<error N>", which equals no value expected here and so shows up in the failing comparison.
  const auto out = qz::test::pythonOutput(R"(
import errno, json, os, sys
result = {}
for p in sys.argv[1:]:
    try:
        result[p] = list(os.getxattr(p, 'user.QZKeywords'))
    except OSError as e:
        result[p] = '<none>' if e.errno == errno.ENODATA else '<error %d>' % e.errno
print(json.dumps(result))
)",
                                          paths);
  std::map<std::string, std::string> values;
  // The last argument turns exceptions off: output that is not JSON gives a discarded value, which
  // the check below reports together with the raw output.
  const auto json = nlohmann::json::parse(out, nullptr, false);
  EXPECT_TRUE(json.is_object()) << out;
  for (const auto &[path, value] : json.items()) {
    // A string is one of the script's two markers, an array the bytes of a real value; the JSON
    // type alone tells them apart.
    if (value.is_string()) {
      values[path] = value.get<std::string>();
    } else {
      std::string bytes;
      for (const auto &b : value) {
        bytes.push_back(static_cast<char>(b.get<int>()));
      }
      values[path] = bytes;
    }
  }
  return values;
}

// Runs the script for a single path. Tests with many files call attributes() once with all of them
// instead.
std::string attribute(const std::string &path) {
  return attributes({path})[path];
}

// The stored keyword list, as plistlib reads it: one JSON object per entry.
nlohmann::json keywordList(const std::string &home) {
  // The list is read below the home directory passed in, the one run() gives the tool as HOME.
  // json.dumps takes only types that JSON has, so the entries must hold strings, numbers, booleans
  // and the like, not plist dates or data.
  const auto out = qz::test::pythonOutput(R"(
import json, plistlib, sys
with open(sys.argv[1] + '/Library/Preferences/com.qz.Tessaly.keywords.plist', 'rb') as f:
    print(json.dumps(plistlib.load(f)['CustomKeywords']))
)",
                                          {home});
  return nlohmann::json::parse(out, nullptr, false);
}

// Finds the first entry whose keyword has exactly these bytes; letter case and normalization count
// here, unlike in the tool's own matching. The pointer leads into list, so list must outlive each
// use of what it points to; on a temporary list only the comparison with nullptr is possible.
const nlohmann::json *entryFor(const nlohmann::json &list, const std::string &keyword) {
  for (const auto &entry : list) {
    if (entry.value("Keyword", "") == keyword) {
      return &entry;
    }
  }
  return nullptr;
}

// Gives each test a home and a folder of files, made before SetUp. Tests write attributes with
// file() or setRawXattr, edit them through run(), and read them back with attribute() or
// attributes(), so that the tool's own reading is not what proves its writing.
class AnEditor : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so a missing executable is reported
  // once with its path and not as a series of wrong exit codes.
  void SetUp() override {
    QZ_REQUIRE_USER_XATTRS(files_.path());
    ASSERT_EQ(::access(tool().c_str(), X_OK), 0) << "qzkeywords is not built: " << tool();
  }

  // Runs the tool with these arguments and hands back its exit code, standard output and standard
  // error. Both parameters are copies, so the insertions below do not reach a caller who runs the
  // same arguments twice.
  CommandResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), tool());
    // emplace leaves an existing entry alone: a test that passes a HOME of its own would keep it,
    // and every other run gets the fixture's.
    env.emplace("HOME", home_.path());
    return qz::test::runCommand(args, env);
  }

  // A file holding value as its keyword attribute (none for nullopt),
  // written by another program than the tool.
  std::string file(const std::string &name, std::optional<std::string> value = std::nullopt) {
    // name may lead through a subfolder, as in "many/p0.jpg"; the tests make that folder with
    // makeDir first. nullopt leaves the file without the attribute, whereas "" would write an
    // empty one.
    const std::string path = files_.makeFile(name, "image data");
    if (value) {
      qz::test::setRawXattr(path, kAttribute, *value);
    }
    return path;
  }

  // Kept apart from files_, so that a recursive command on a folder of files does not come across
  // the keyword list.
  TempDir home_{"edit-home"};
  TempDir files_{"edit-files"};
};

// Arguments with "{F}" standing for the file edited and "{S}" for a source.
std::vector<std::string> substitute(std::vector<std::string> args, const std::string &f,
                                    const std::string &s) {
  // Only an argument that is the placeholder as a whole is replaced; one that merely contains it
  // stays as it is.
  for (auto &arg : args) {
    if (arg == "{F}") {
      arg = f;
    } else if (arg == "{S}") {
      arg = s;
    }
  }
  return args;
}

// Two spellings of one word: U+00E9 as a single code point, and e followed by U+0301. They are
// canonically equivalent but differ in their bytes, so comparing the attribute byte by byte shows
// which spelling the tool stored.
const std::string kCafeComposed = "Caf\xC3\xA9";
const std::string kCafeDecomposed = "Cafe\xCC\x81";

// The attribute must equal the expected bytes, so order, spelling and separators all count. Exit
// status 2 stands for arguments refused before anything is written, 3 for a value or source that
// could not be read; in both cases the file keeps what it had.
TEST_F(AnEditor, SetsClearsAndCopiesKeywords) {
  struct Case {
    const char *name;
    // nullopt makes a file without the attribute.
    std::optional<std::string> before;
    std::vector<std::string> args;
    std::string after;
    // Rows that leave this out expect success.
    int status = 0;
  } cases[] = {
      {"set: order as given",
       "Sun;Beach;",
       {"set", "-k", "Beach", "-k", "Sun", "{F}"},
       "Beach;Sun;"},
      {"set: the same beginning kept",
       "Beach;Sun;",
       {"set", "-k", "Beach", "-k", "Sky", "{F}"},
       "Beach;Sky;"},
      {"set: letter case as given", "beach;", {"set", "-k", "Beach", "{F}"}, "Beach;"},
      {"set: one keyword given twice",
       std::nullopt,
       {"set", "-k", "Sun", "-k", "SUN", "{F}"},
       "Sun;"},
      {"set: other normalization",
       kCafeDecomposed + ";",
       {"set", "-k", kCafeComposed, "{F}"},
       kCafeComposed + ";"},
      {"set: a file without keywords", std::nullopt, {"set", "-k", "A", "-k", "B", "{F}"}, "A;B;"},
      {"set: already so", "A;B;", {"set", "-k", "A", "-k", "B", "{F}"}, "A;B;"},
      {"set: value not UTF-8 left alone", "\xFF;", {"set", "-k", "A", "{F}"}, "\xFF;", 3},
      {"set: dry run", "A;", {"set", "-n", "-k", "B", "{F}"}, "A;"},
      {"set: keyword refused", "A;", {"set", "-k", "a;b", "{F}"}, "A;", 2},
      {"set: no keyword", "A;", {"set", "{F}"}, "A;", 2},
      {"clear", "A;B;", {"clear", "{F}"}, kNone},
      {"clear: empty keywords too", "A;;", {"clear", "{F}"}, kNone},
      {"clear: nothing there", std::nullopt, {"clear", "{F}"}, kNone},
      {"clear: value not UTF-8 left alone", "A\xFF;", {"clear", "{F}"}, "A\xFF;", 3},
      {"clear: dry run", "A;", {"clear", "--dry-run", "{F}"}, "A;"},
      {"copy: added after its own", "A;X;", {"copy", "--from", "{S}", "{F}"}, "A;X;Y;"},
      {"copy: replace", "A;X;", {"copy", "--replace", "--from", "{S}", "{F}"}, "X;Y;"},
      {"copy: source missing", "A;", {"copy", "--from", "/nonexistent/src", "{F}"}, "A;", 3},
      {"copy: dry run", "A;", {"copy", "-n", "--from", "{S}", "{F}"}, "A;"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = file("f" + std::to_string(n) + ".jpg", c.before);
    // The source shares X with the files of the copy rows: "A;X;" must become "A;X;Y;", with X
    // once and in its old place, and with --replace exactly "X;Y;". The counter moves on only
    // here, so both files of a row carry the same number.
    const std::string s = file("s" + std::to_string(n++) + ".jpg", "X;Y;");
    const auto result = run(substitute(c.args, f, s));
    EXPECT_EQ(result.exitCode, c.status) << result.err;
    EXPECT_EQ(attribute(f), c.after);
    EXPECT_EQ(attribute(s), "X;Y;") << "the source is only read";
  }
}

// Starts from one file that the command changes and one that already holds the wanted value, so
// the lines per file and the counts can be told apart.
TEST_F(AnEditor, SaysWhatADryRunWouldChangeAndWhatARunChanged) {
  const std::string a = file("a.jpg", "A;");
  const std::string b = file("b.jpg", "B;");
  const auto dry = run({"set", "--dry-run", "-k", "B", a, b});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  // Only the file that would change gets a line on standard output; b already holds "B;" and
  // appears just in the count, which goes to standard error.
  EXPECT_EQ(dry.out, "would change " + a + ": +B -A\n");
  EXPECT_EQ(dry.err, "qzkeywords: 2 files: 1 would change, 1 unchanged, 0 failed\n");

  // The same command without the dry run. It still has a change to make to a, which also shows
  // that the dry run wrote nothing. The JSON form lists both files, the unchanged one with
  // "changed" false.
  const auto json = run({"set", "--json", "-k", "B", a, b});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << json.out;
  ASSERT_EQ(parsed["files"].size(), 2u);
  EXPECT_EQ(parsed["files"][0]["path"], a);
  EXPECT_EQ(parsed["files"][0]["changed"], true);
  EXPECT_EQ(parsed["files"][0]["added"], nlohmann::json({"B"}));
  EXPECT_EQ(parsed["files"][0]["removed"], nlohmann::json({"A"}));
  EXPECT_EQ(parsed["files"][1]["changed"], false);
  // A braced list made up of pairs that begin with a string becomes a JSON object, so the whole
  // summary is compared: a key too many fails just as a missing one does.
  EXPECT_EQ(parsed["summary"], nlohmann::json({{"files", 2},
                                               {"changed", 1},
                                               {"unchanged", 1},
                                               {"failed", 0},
                                               {"dry_run", false},
                                               {"interrupted", false}}));
  EXPECT_EQ(attribute(a), "B;");

  // a now holds "B;" from the run above, so there is a keyword to clear. One file also calls for
  // the singular, "1 Datei".
  const auto german = run({"clear", a}, {{"LANG", "de_DE.UTF-8"}});
  EXPECT_EQ(german.err, "qzkeywords: 1 Datei: 1 geändert, 0 unverändert, 0 fehlgeschlagen\n");
  const auto french = run({"clear", "-n", b}, {{"LANGUAGE", "fr"}});
  EXPECT_EQ(french.out, "modifierait " + b + " : -B\n");
  EXPECT_EQ(french.err, "qzkeywords: 1 fichier : 1 serait modifié, 0 inchangé, 0 en échec\n");
  // b still holds its keyword, because the French run was a dry run; hence one file changed here.
  const auto english = run({"clear", b});
  EXPECT_EQ(english.err, "qzkeywords: 1 file: 1 changed, 0 unchanged, 0 failed\n");
}

TEST_F(AnEditor, RenamesAKeywordInItsPlaceOnEveryFile) {
  // The new keyword takes the place of the first old one, and further matches are dropped:
  // "Old;A;old;" becomes "New;A;". If the new keyword is already stored, it stays where it is and
  // in its stored spelling, so "New;A;Old;" becomes "New;A;". A merge follows the same pattern:
  // "A;X;B;" with A and B into C gives "C;X;", C standing where A stood.
  struct Case {
    const char *name;
    std::string before;
    std::vector<std::string> args;
    std::string after;
  } cases[] = {
      {"in its place", "A;Old;B;", {"rename", "Old", "New"}, "A;New;B;"},
      {"new already there", "New;A;Old;", {"rename", "Old", "New"}, "New;A;"},
      {"letter case of the stored one", "A;OLD;", {"rename", "old", "New"}, "A;New;"},
      {"stored twice", "Old;A;old;", {"rename", "Old", "New"}, "New;A;"},
      {"other normalization",
       kCafeDecomposed + ";X;",
       {"rename", kCafeComposed, "Bistro"},
       "Bistro;X;"},
      {"new in other normalization",
       "Old;" + kCafeDecomposed + ";",
       {"rename", "Old", kCafeComposed},
       kCafeDecomposed + ";"},
      {"letter case only", "beach;A;", {"rename", "beach", "Beach"}, "Beach;A;"},
      {"not carried", "A;B;", {"rename", "Old", "New"}, "A;B;"},
      {"without the last separator", "A;Old", {"rename", "Old", "New"}, "A;New"},
      {"merge", "A;X;B;", {"merge", "-k", "A", "-k", "B", "--into", "C"}, "C;X;"},
      {"merge into one there", "B;C;A;", {"merge", "-k", "A", "-k", "B", "--into", "C"}, "C;"},
      {"merge into one of them", "A;X;B;", {"merge", "-k", "A", "-k", "B", "--into", "B"}, "B;X;"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = file("f" + std::to_string(n++) + ".jpg", c.before);
    auto args = c.args;
    // Confines the run to the file: the rename does not touch the keyword list, which has a test
    // of its own below.
    args.push_back("--files-only");
    args.push_back(f);
    const auto result = run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(attribute(f), c.after);
    // Run again: nothing left to do.
    EXPECT_EQ(run(args).exitCode, 0);
    // The row that changes only letter case is the telling one: "beach" still matches the stored
    // "Beach" on the second run, and the result must stay "Beach;A;".
    EXPECT_EQ(attribute(f), c.after);
  }
}

// The line of err that names path ("qzkeywords: PATH: ..."); "" when none.
std::string errorLine(const std::string &err, const std::string &path) {
  // The colon and space after the path belong to the search, so a longer path that merely begins
  // with this one does not match.
  const std::string start = "qzkeywords: " + path + ": ";
  const size_t at = err.find(start);
  if (at == std::string::npos) {
    return {};
  }
  // On a last line without a line break, find answers npos; the length is then larger than what is
  // left, and substr stops at the end of the text. A path that itself holds a line break would be
  // cut there, so callers ask only for plain names.
  return err.substr(at, err.find('\n', at) - at);
}

// Every editing command and find, with -r on a folder of odd names, run as
// the unprivileged user who owns it (so a read-only file is refused for real
// when the tests run as root): the folder itself and everything below it are
// edited, the link is neither followed nor listed, a value that is not UTF-8
// and a read-only file are named and left untouched (exit status 3).
TEST_F(AnEditor, RenamesThroughAFolderOfOddNamesAndReportsWhatItCannot) {
  struct Case {
    const char *name;
    std::vector<std::string> args;  // "{F}" the folder, "{S}" the source
    std::string after;              // what "A;Old;" becomes
    std::string otherAfter;         // what "A;" becomes
  };
  // Each row is traced from two starting values, "A;Old;" and "A;". Adding A and B gives
  // "A;Old;B;" and "A;B;", since A is already there in both; merging Old and A into Z gives "Z;"
  // for both, because each holds at least one of the two. find changes nothing and goes below the
  // folder without -r.
  const std::vector<Case> cases = {
      {"add", {"add", "-r", "--folders", "-k", "A", "-k", "B", "{F}"}, "A;Old;B;", "A;B;"},
      {"remove", {"remove", "-r", "--folders", "-k", "old", "{F}"}, "A;", "A;"},
      {"set", {"set", "-r", "--folders", "-k", "X", "-k", "Y", "{F}"}, "X;Y;", "X;Y;"},
      {"clear", {"clear", "-r", "--folders", "{F}"}, kNone, kNone},
      {"copy", {"copy", "-r", "--folders", "--from", "{S}", "{F}"}, "A;Old;S;", "A;S;"},
      {"copy --replace",
       {"copy", "-r", "--folders", "--from", "{S}", "--replace", "{F}"},
       "S;",
       "S;"},
      {"rename",
       {"rename", "-r", "--folders", "--files-only", "Old", "New", "{F}"},
       "A;New;",
       "A;"},
      {"merge",
       {"merge", "-r", "--folders", "--files-only", "-k", "Old", "-k", "A", "--into", "Z", "{F}"},
       "Z;",
       "Z;"},
      {"find", {"find", "old", "{F}"}, "A;Old;", "A;"},
  };
  // Lies beside the albums and not in one, so the recursive commands do not reach it as a file to
  // edit.
  const std::string source = file("source.jpg", "S;");
  // The tool runs as another user further down and needs a HOME that this user owns.
  qz::test::giveToUnprivilegedUser(home_.path());
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string album = "album" + std::to_string(round++);
    // A new album for each command, as the one before has changed its own.
    const std::string dir = files_.makeDir(album);
    const std::string sub = files_.makeDir(album + "/sub folder");
    for (const auto &folder : {dir, sub}) {
      qz::test::setRawXattr(folder, kAttribute, "A;Old;");
    }
    std::vector<std::string> paths;  // every item holding "A;Old;" the command may change
    for (const auto &name : {"with space.jpg", "new\nline.jpg", "-dash.jpg",
                             "\xC3\xA9t\xC3\xA9.jpg", "sub folder/deep.jpg"}) {
      paths.push_back(file(album + "/" + name, "A;Old;"));
    }
    // Lacks Old, so rename, remove and find have nothing to do here, while add, set, clear, copy
    // and merge do change it.
    const std::string other = file(album + "/other.jpg", "A;");
    // The first keyword reads well and only the second holds a byte that UTF-8 does not allow. The
    // value must be refused as a whole, not edited up to the bad byte.
    const std::string broken = file(album + "/broken.jpg", "Old;\xFF;");
    const std::string readOnly = file(album + "/read-only.jpg", "A;Old;");
    const std::string link = dir + "/link.jpg";
    ASSERT_EQ(::symlink(paths[0].c_str(), link.c_str()), 0);
    // Comes after the last file is made, so that the new items of this round change hands too.
    qz::test::giveToUnprivilegedUser(files_.path());
    // The mode is set last: writing a user attribute takes write permission on the file, and
    // file() has already stored its value by now.
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);

    const bool find = c.args.front() == "find";
    auto args = substitute(c.args, dir, source);
    // --json goes before the command's name. In JSON the line break in one of the file names is
    // escaped, so paths can be compared whole where splitting lines would tear that one apart.
    args.insert(args.begin(), "--json");
    const auto result = qz::test::runCommandUnprivileged([&] { return run(args); });
    // Status 3 although most items succeed: the one value that does not read is enough, for find
    // as well.
    EXPECT_EQ(result.exitCode, 3) << result.err;
    const auto json = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << result.out;
    std::vector<std::string> listed;
    // find answers with a plain array of paths, the editing commands with an object whose "files"
    // holds an entry for each item.
    for (const auto &item : find ? json : json["files"]) {
      listed.push_back(find ? item.get<std::string>() : item["path"].get<std::string>());
    }
    EXPECT_EQ(std::count(listed.begin(), listed.end(), link), 0) << "a link is not listed";
    if (find) {
      // Every item carrying the keyword, sorted by its bytes; the one that
      // does not read is named on stderr.
      std::vector<std::string> expected = paths;
      expected.push_back(dir);
      expected.push_back(sub);
      // Reading needs no write permission, so find lists the read-only file that the editing
      // commands fail on.
      expected.push_back(readOnly);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(listed, expected);
      EXPECT_NE(result.err.find(broken), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(listed.front(), dir) << "the folder itself first";
      // Each item once, those it could not change too; nothing else.
      std::vector<std::string> expected = paths;
      expected.insert(expected.end(), {dir, sub, other, broken, readOnly});
      std::sort(expected.begin(), expected.end());
      // Sorted in a copy, since this comparison is about which items are listed and how often, not
      // about their order. A path listed twice makes the two vectors differ.
      std::vector<std::string> sorted = listed;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, expected);
      // add, remove and copy say what they could not add or remove; the
      // others that they cannot change the keywords.
      const bool adds =
          c.args.front() == "add" || c.args.front() == "remove" || c.args.front() == "copy";
      const std::string cannot = adds ? ": cannot " : ": cannot change its keywords: ";
      EXPECT_NE(result.err.find("qzkeywords: " + broken + cannot), std::string::npos) << result.err;
      EXPECT_NE(errorLine(result.err, broken).find("not UTF-8"), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("qzkeywords: " + readOnly + cannot), std::string::npos)
          << result.err;
      EXPECT_TRUE(errorLine(result.err, readOnly).ends_with(": permission denied")) << result.err;
    }
    // The two folders carried "A;Old;" like the files and must end up with the same value, so they
    // join the list checked against c.after.
    paths.push_back(dir);
    paths.push_back(sub);
    std::vector<std::string> all = paths;
    all.insert(all.end(), {other, broken, readOnly, source});
    const auto values = attributes(all);
    for (const auto &path : paths) {
      EXPECT_EQ(values.at(path), c.after) << path;
    }
    EXPECT_EQ(values.at(other), c.otherAfter);
    EXPECT_EQ(values.at(broken), "Old;\xFF;") << "a value that does not read is never replaced";
    EXPECT_EQ(values.at(readOnly), "A;Old;") << "a file the user may not write is untouched";
    EXPECT_EQ(values.at(source), "S;") << "the source is only read";
    EXPECT_EQ(qz::test::rawXattr(link, kAttribute), std::nullopt) << "the link is not edited";
  }
}

// Every edit's -r takes the files below a folder, never its XMP sidecars
// ("*.xmp" in any letter case) nor the folders; with --folders the folder
// itself and every folder below it too, as find lists them. Links below it
// are neither followed nor listed.
TEST_F(AnEditor, EditsTheFilesBelowAFolderAndTheFoldersOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> args;  // "{F}" the folder, "{S}" the source
    std::string expected;           // every item edited, after the edit
  };
  // The rows leave out -r and --folders, which the loop puts in. Every item starts with "A;Old;".
  // unfavorite finds nothing to remove, yet its files must still be listed, because an unchanged
  // file is reported too.
  const std::vector<Case> cases = {
      {{"add", "-k", "B", "{F}"}, "A;Old;B;"},
      {{"remove", "-k", "old", "{F}"}, "A;"},
      {{"favorite", "{F}"}, "A;Old;Favorites;"},
      {{"unfavorite", "{F}"}, "A;Old;"},
      {{"rename", "--files-only", "Old", "New", "{F}"}, "A;New;"},
      {{"merge", "--files-only", "-k", "old", "-k", "A", "--into", "New", "{F}"}, "New;"},
      {{"set", "-k", "X", "-k", "Y", "{F}"}, "X;Y;"},
      {{"clear", "{F}"}, kNone},
      {{"copy", "--from", "{S}", "--replace", "{F}"}, "S;"},
      {{"copy", "--from", "{S}", "{F}"}, "A;Old;S;"},
  };
  const std::string source = file("source.jpg", "S;");
  int round = 0;
  for (const auto &c : cases) {
    // Each command runs twice, on a tree of its own each time, without --folders and with it.
    for (const bool folders : {false, true}) {
      SCOPED_TRACE(c.args.front() + (folders ? " -r --folders" : " -r"));
      const std::string name = "trip" + std::to_string(round++);
      const std::string top = files_.makeDir(name);
      const std::string sub = files_.makeDir(name + "/sub folder");
      const std::string photo = file(name + "/sub folder/photo.jpg", "A;Old;");
      const std::string raw = file(name + "/IMG_1.CR2", "A;Old;");
      std::vector<std::string> sidecars;
      // A sidecar named after the photo without its extension, one after the full name, and one in
      // the subfolder, each with another letter case of the extension. They all hold Old, so an
      // edit that reached one would show in its value.
      for (const auto &sidecar : {"/IMG_1.xmp", "/IMG_1.CR2.XMP", "/sub folder/photo.jpg.Xmp"}) {
        sidecars.push_back(file(name + sidecar, "A;Old;"));
      }
      // A sibling of the folder edited, not below it: the links made next are the only way from
      // the tree to this folder and its file.
      const std::string outside = files_.makeDir(name + "-outside");
      const std::string outsideFile = file(name + "-outside/kept.jpg", "A;Old;");
      for (const auto &folder : {top, sub, outside}) {
        qz::test::setRawXattr(folder, kAttribute, "A;Old;");
      }
      ASSERT_EQ(::symlink(outside.c_str(), (sub + "/folder link").c_str()), 0);
      ASSERT_EQ(::symlink(outsideFile.c_str(), (top + "/file link.jpg").c_str()), 0);

      auto args = substitute(c.args, top, source);
      // The position after the command's name is right only while --json is not yet in front, so
      // --json has to be inserted last. {"clear", "{F}"} ends up as --json clear --folders -r DIR.
      args.insert(args.begin() + 1, "-r");
      if (folders) {
        args.insert(args.begin() + 1, "--folders");
      }
      args.insert(args.begin(), "--json");
      const auto result = run(args);
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err.find("only the folder"), std::string::npos) << result.err;
      const auto json = nlohmann::json::parse(result.out, nullptr, false);
      ASSERT_TRUE(json.is_object()) << result.out;
      std::vector<std::string> listed;
      for (size_t i = 0; i < json["files"].size(); ++i) {
        listed.push_back(json["files"][i]["path"].get<std::string>());
      }
      // The order matters here, unlike in the test above: a folder comes before what it holds, and
      // IMG_1.CR2 before "sub folder" and the photo inside it.
      const std::vector<std::string> edited = folders
                                                  ? std::vector<std::string>{top, raw, sub, photo}
                                                  : std::vector<std::string>{raw, photo};
      EXPECT_EQ(listed, edited) << "in the order of the walk; no sidecar, no link";
      const auto values = attributes({top, sub, photo, raw, outside, outsideFile});
      for (const auto &path : edited) {
        EXPECT_EQ(values.at(path), c.expected) << path;
      }
      if (!folders) {
        EXPECT_EQ(values.at(top), "A;Old;") << "a folder is edited only with --folders";
        EXPECT_EQ(values.at(sub), "A;Old;") << "a folder is edited only with --folders";
      }
      for (const auto &[path, value] : attributes(sidecars)) {
        EXPECT_EQ(value, "A;Old;") << path << ": a sidecar is never edited";
      }
      EXPECT_EQ(values.at(outside), "A;Old;") << "a link to a folder is not followed";
      EXPECT_EQ(values.at(outsideFile), "A;Old;") << "a link to a file is not followed";
    }
  }
}

// The entry renamed stands between two others and has flags that differ from the defaults, so a
// rename that dropped it and appended a new one would be noticed by its place, its album ID or its
// flags.
TEST_F(AnEditor, RenamesTheListEntryKeepingItsAlbumIDAndFlags) {
  ASSERT_EQ(run({"keyword", "add", "Before"}).exitCode, 0);
  ASSERT_EQ(run({"keyword", "add", "Old", "album.old", "--no-visible", "--no-deletable"}).exitCode,
            0);
  ASSERT_EQ(run({"keyword", "add", "After"}).exitCode, 0);
  const std::string f = file("f.jpg", "Old;");
  // Taken as the measure for the sizes below, so the test does not assume that the list holds only
  // the three keywords added here.
  const auto listBefore = keywordList(home_.path());
  ASSERT_TRUE(listBefore.is_array()) << listBefore;

  const auto result = run({"rename", "--json", "Old", "New", f});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out, nullptr, false)["keyword_list"], "renamed");
  EXPECT_EQ(attribute(f), "New;");
  const auto list = keywordList(home_.path());
  ASSERT_EQ(list.size(), listBefore.size());
  EXPECT_EQ(entryFor(list, "Old"), nullptr);
  const auto *entry = entryFor(list, "New");
  ASSERT_NE(entry, nullptr) << list;
  EXPECT_EQ((*entry)["AlbumID"], "album.old");
  EXPECT_EQ((*entry)["Visible"], false);
  EXPECT_EQ((*entry)["Deletable"], false);
  EXPECT_EQ((*entry)["Markable"], true);
  EXPECT_EQ((*entry)["Localized"], "New") << "made afresh for the new keyword";
  // Each sum adds up the indexes of the entries with that keyword, and with a single such entry it
  // is simply its index. If neither keyword were found, both would be 0 and the check for before +
  // 1 would fail.
  size_t before = 0;
  size_t renamed = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    before += list[i]["Keyword"] == "Before" ? i : 0;
    renamed += list[i]["Keyword"] == "New" ? i : 0;
  }
  EXPECT_EQ(renamed, before + 1) << "in its place in the list";

  // --files-only leaves the list; merging into a listed keyword drops the old entry.
  ASSERT_EQ(run({"rename", "--files-only", "New", "Newer", f}).exitCode, 0);
  EXPECT_EQ(attribute(f), "Newer;");
  // The file has moved on to "Newer" while the list still says "New", which the merge below relies
  // on.
  EXPECT_NE(entryFor(keywordList(home_.path()), "New"), nullptr);
  // Works on the list alone, as the file holds only "Newer;". "new" and "after" match the listed
  // New and After in another letter case, and Ghost is in neither place, which is no error. New
  // drops out and After keeps its spelling, so the list is one entry shorter.
  ASSERT_EQ(run({"merge", "-k", "new", "-k", "Ghost", "--into", "after", f}).exitCode, 0);
  const auto merged = keywordList(home_.path());
  EXPECT_EQ(entryFor(merged, "New"), nullptr);
  EXPECT_NE(entryFor(merged, "After"), nullptr);
  EXPECT_EQ(merged.size(), listBefore.size() - 1);
}

// A rename may be stopped at any moment and must leave each file with its old value or its new
// one, with the list entry untouched until the files are done. Running the same command again must
// then complete the work from whatever state was left.
TEST_F(AnEditor, FinishesAKilledRenameWhenRunAgain) {
  constexpr int kFiles = 10000;
  const std::string dir = files_.makeDir("many");
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    // Four kinds of files in turn: Old alone, Old between others, New already there beside old,
    // and neither. File 5 goes from "K5;Old;Z;" to "K5;New;Z;", file 6 from "New;K6;old;" to
    // "New;K6;", and file 7 stays "K7;". The number in the keyword also reveals a value that ended
    // up on the wrong file.
    const int shape = i % 4;
    const std::string before = shape == 0   ? "Old;"
                               : shape == 1 ? "K" + n + ";Old;Z;"
                               : shape == 2 ? "New;K" + n + ";old;"
                                            : "K" + n + ";";
    const std::string after = shape == 0   ? "New;"
                              : shape == 1 ? "K" + n + ";New;Z;"
                              : shape == 2 ? "New;K" + n + ";"
                                           : before;
    paths.push_back(file("many/p" + n + ".jpg", before));
    expected.push_back(after);
  }
  ASSERT_EQ(run({"keyword", "add", "Old", "album.old"}).exitCode, 0);

  std::random_device seed;
  std::mt19937 random(seed());
  // Between 0 and 149999 microseconds, different on each run, so over many runs the kill lands at
  // many points of the work. The failure message below names the delay.
  const auto delay = std::chrono::microseconds(random() % 150000);
  // Started directly, because run() comes back only with a finished command's result. HOME
  // therefore has to be given by hand.
  const pid_t child = qz::test::startProcess({tool(), "-q", "rename", "-r", "Old", "New", dir},
                                             {{"HOME", home_.path()}});
  ASSERT_GE(child, 0);
  // The process may have ended by itself when the sleep is over. Until waitpid collects it, its
  // process ID is not given to another process, so the kill that follows cannot hit a stranger;
  // the status then tells which of the two happened.
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);

  // Killed or not, every file is whole: as it was, or renamed.
  auto values = attributes(paths);
  // Also counts the 2500 files that never held Old, since their expected value is the one they
  // started with.
  size_t done = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string &value = values[paths[i]];
    done += value == expected[i];
    if (value != expected[i]) {
      // Builds the starting value again for the first three kinds. The fourth needs no branch of
      // its own: its value is the same before and after and already equals expected[i].
      const std::string original = i % 4 == 0   ? "Old;"
                                   : i % 4 == 1 ? "K" + std::to_string(i) + ";Old;Z;"
                                                : "New;K" + std::to_string(i) + ";old;";
      EXPECT_EQ(value, original) << paths[i] << " after the kill (" << delay.count() << " us)";
    }
  }
  // Asked only of a process that the signal ended. One that finished in time has already renamed
  // the entry, and Old would rightly be gone.
  if (WIFSIGNALED(wstatus)) {
    EXPECT_NE(entryFor(keywordList(home_.path()), "Old"), nullptr)
        << "the list is renamed only after every file";
  }

  const auto again = run({"-q", "rename", "-r", "Old", "New", dir});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  values = attributes(paths);
  for (int i = 0; i < kFiles; ++i) {
    // Stops at the first wrong file and so does not print up to ten thousand failures.
    ASSERT_EQ(values[paths[i]], expected[i]) << paths[i];
  }
  const auto list = keywordList(home_.path());
  EXPECT_EQ(entryFor(list, "Old"), nullptr);
  ASSERT_NE(entryFor(list, "New"), nullptr);
  // The album ID must survive the interruption too: the entry is renamed, not made anew, whichever
  // of the two runs got to it.
  EXPECT_EQ((*entryFor(list, "New"))["AlbumID"], "album.old");
  // Goes into the test report as a figure and is not checked, as it depends on the delay.
  RecordProperty("files_renamed_before_the_kill", static_cast<int>(done));
}

TEST_F(AnEditor, AddsAndRemovesSeveralKeywordsInAnyNormalization) {
  const std::string f = file("f.jpg", kCafeDecomposed + ";");  // written by another program
  EXPECT_EQ(run({"has", kCafeComposed, f}).exitCode, 0) << "the same keyword after NFC";
  // U+00C9 is the capital of U+00E9, so this match needs case folding and normalization together.
  EXPECT_EQ(run({"has", "CAF\xC3\x89", f}).exitCode, 0);
  EXPECT_EQ(run({"add", "-q", kCafeComposed, f}).exitCode, 0);
  EXPECT_EQ(attribute(f), kCafeDecomposed + ";") << "no look-alike second one";

  // Three keywords are given and two are added: the third is already stored in its decomposed
  // spelling, which is kept. The file counts once as changed.
  const auto added =
      run({"add", "--json", "-k", "Beach", "-k", "Summer 2024", "-k", kCafeComposed, f});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(attribute(f), kCafeDecomposed + ";Beach;Summer 2024;");
  const auto json = nlohmann::json::parse(added.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << added.out;
  EXPECT_EQ(json["files"][0]["added"], nlohmann::json({"Beach", "Summer 2024"}));
  EXPECT_EQ(json["summary"]["changed"], 1);

  const auto dry = run({"remove", "--dry-run", "-k", kCafeComposed, "-k", "beach", f});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  // The line names the keywords as the file stores them, not as they were typed: the decomposed
  // spelling and "Beach", though the arguments were composed and in small letters.
  EXPECT_EQ(dry.out, "would change " + f + ": -" + kCafeDecomposed + " -Beach\n");
  EXPECT_EQ(attribute(f), kCafeDecomposed + ";Beach;Summer 2024;") << "a dry run writes nothing";
  EXPECT_EQ(run({"remove", "-k", kCafeComposed, "-k", "beach", f}).exitCode, 0);
  EXPECT_EQ(attribute(f), "Summer 2024;");

  // The good keyword comes first, yet it is not added either: one refused keyword refuses the
  // whole command.
  EXPECT_EQ(run({"add", "-k", "Ok", "-k", "a;b", f}).exitCode, 2);
  EXPECT_EQ(attribute(f), "Summer 2024;") << "refused before anything is written";
  EXPECT_EQ(run({"favorite", "--json", f}).exitCode, 0);
  EXPECT_EQ(attribute(f), "Summer 2024;Favorites;");
}

TEST_F(AnEditor, SaysWhatTaggingDidAndWarnsOfAKeywordNotForTagging) {
  const std::string a = file("a.jpg");
  const std::string b = file("b.jpg");
  // The note counts the files tagged, one file in the singular.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string note;
  };
  // The rows share the two files, so their keywords pile up in row order until the check at the
  // end of the test. With several -k only the first keyword is named in the note, as the row with
  // Sand and Dune shows.
  const std::vector<Case> cases = {
      {{"add", "Beach", a, b},
       {},
       "tagged 2 files with \"Beach\"; it is not in your keyword list (--to-list adds it)"},
      {{"add", "Sea", b},
       {},
       "tagged 1 file with \"Sea\"; it is not in your keyword list (--to-list adds it)"},
      {{"add", "Sun", a},
       {{"LANG", "de_DE.UTF-8"}},
       "1 Datei mit \xE2\x80\x9ESun\xE2\x80\x9C versehen; es ist nicht in Ihrer Stichwortliste "
       "(--to-list f\xC3\xBCgt es hinzu)"},
      {{"add", "-k", "Sand", "-k", "Dune", a, b},
       {{"LANG", "de_DE.UTF-8"}},
       "2 Dateien mit \xE2\x80\x9ESand\xE2\x80\x9C versehen; es ist nicht in Ihrer Stichwortliste "
       "(--to-list f\xC3\xBCgt es hinzu)"},
      {{"add", "Lune", a},
       {{"LANGUAGE", "fr"}},
       "1 fichier marqu\xC3\xA9 avec \xC2\xAB Lune \xC2\xBB"},
      {{"add", "Mer", a, b},
       {{"LANGUAGE", "fr"}},
       "2 fichiers marqu\xC3\xA9s avec \xC2\xAB Mer \xC2\xBB"},
  };
  for (const auto &c : cases) {
    const auto result = run(c.args, c.env);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // rfind from position 0 can match only at the very start, so this tests a prefix. The French
    // rows are therefore checked up to the closing quotation mark and not beyond.
    EXPECT_EQ(result.err.rfind("qzkeywords: " + c.note, 0), 0u) << result.err;
  }

  ASSERT_EQ(run({"keyword", "add", "Private", "album.private", "--no-markable"}).exitCode, 0);
  // -q silences notes but not this warning, and the warning does not turn the exit status into a
  // failure.
  const auto marked = run({"add", "-q", "Private", a});
  EXPECT_EQ(marked.exitCode, 0);
  EXPECT_EQ(marked.err, "qzkeywords: tagged 1 file with \"Private\", which your keyword list "
                        "marks as not for tagging\n");
  // a has carried Private since the run above, so of the two files only b is newly tagged and the
  // warning says one file.
  const auto markedTwo = run({"add", "-q", "Private", a, b});
  EXPECT_EQ(markedTwo.err, "qzkeywords: tagged 1 file with \"Private\", which your keyword list "
                           "marks as not for tagging\n")
      << "counted are the files newly tagged";
  // Each file lists its keywords in the order of the runs that named it: Sea went to b alone, Sun
  // and Lune to a alone.
  EXPECT_EQ(attribute(a), "Beach;Sun;Sand;Dune;Lune;Mer;Private;") << "tagged all the same";
  EXPECT_EQ(attribute(b), "Beach;Sea;Sand;Dune;Mer;Private;");
}

// A command's help lists the tool's options that every command takes.
TEST_F(AnEditor, ListsTheOptionsOfEveryCommandInEachCommandsHelp) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string heading;
    // An empty text is found anywhere, so the French row checks the heading and the option names
    // but not the wording.
    std::string quiet;
  };
  const std::vector<Case> cases = {
      {{"add", "--help"}, {}, "Options of every command:", "print no notes, answers or progress"},
      {{"help", "set"}, {}, "Options of every command:", "print no notes, answers or progress"},
      {{"help", "keyword", "add"}, {}, "Options of every command:", "print no notes"},
      {{"rename", "--help"},
       {{"LANG", "de_DE.UTF-8"}},
       "Optionen jedes Befehls:",
       "keine Hinweise, Antworten oder Fortschrittsanzeige ausgeben"},
      {{"help", "merge"}, {{"LANGUAGE", "fr"}}, "Options de toutes les commandes:", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto result = run(c.args, c.env);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const size_t heading = result.out.find(c.heading);
    // Has to stop the test here: substr with npos as its start would throw.
    ASSERT_NE(heading, std::string::npos) << result.out;
    const std::string group = result.out.substr(heading);
    EXPECT_NE(group.find("--json"), std::string::npos) << result.out;
    EXPECT_NE(group.find("-q,--quiet"), std::string::npos) << result.out;
    EXPECT_NE(group.find(c.quiet), std::string::npos) << result.out;
    // The first --json of the whole text is also the first one after the heading, so none stands
    // before it among the command's own options.
    EXPECT_EQ(result.out.find("--json"), result.out.find("--json", heading))
        << "listed once, under its heading";
  }
  // Given after the command, they act as before it.
  const std::string a = file("a.jpg", "A;");
  // Both options follow the path this time. -q empties standard error, while the JSON answer still
  // goes to standard output.
  const auto quiet = run({"clear", a, "-q", "--json"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(nlohmann::json::parse(quiet.out, nullptr, false).is_object()) << quiet.out;
  EXPECT_EQ(attribute(a), kNone);
}

// One row for each gap: no keyword to merge, no path, no target, and a rename to a keyword with a
// semicolon, the character that separates stored keywords. All four share one file, and its value
// is checked once at the end, since none of them may write.
TEST_F(AnEditor, RefusesAMergeWithoutKeywordsOrPaths) {
  const std::string f = file("f.jpg", "A;");
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"merge", "--into", "C", f},
           {"merge", "-k", "A", "-k", "B", "--into", "C"},
           {"merge", "-k", "A", f},
           {"rename", "Old", "a;b", f},
       }) {
    const auto result = run(args);
    EXPECT_EQ(result.exitCode, 2) << result.err;
  }
  EXPECT_EQ(attribute(f), "A;");
}

// The rule by which add and remove go straight to the handler, checked over
// every code point with ICU itself: for each code point c the rule admits,
// every candidate stored element s (everything that folds as c does, or has
// c's key, and everything canonically equivalent to those) is found by the
// kit's test (fold(s) == fold(c)) exactly when the keyword key finds it
// (NFC(fold(NFC(s))) == NFC(fold(NFC(c)))). And the Unicode facts that carry
// this from one code point to whole keywords: code points that fold to
// plain starters are plain-starting themselves and fold alike after NFC;
// a keyword that is a decomposition made of plain starters alone (not a
// singleton) is refused.
using icu::UnicodeString;

// The folding used by the kit's test, taken from the code under test and not rebuilt here.
UnicodeString fold(const UnicodeString &s) {
  return qzk::kitmatch::folded(s);
}
// Normalizing first makes composed and decomposed spellings fold alike. Normalizing again is
// needed because folding can take text out of NFC: U+01F0 folds to j and U+030C, which NFC joins
// back into U+01F0. One check of the status at the end is enough, as ICU calls do nothing once it
// holds an error.
UnicodeString key(const UnicodeString &s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  UnicodeString once = nfc->normalize(s, status);
  UnicodeString out = nfc->normalize(fold(once), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}
// A copy that std::hash can take, for use as a map key. It goes by length and not by a terminator,
// so U+0000 makes a key of one unit and not an empty one.
std::u16string units(const UnicodeString &s) {
  return std::u16string(reinterpret_cast<const char16_t *>(s.getBuffer()),
                        static_cast<size_t>(s.length()));
}
// Lists the strings canonically equivalent to s, for U+00E9 both the single code point and e with
// U+0301. The iterator marks its end with a bogus string; an ICU error ends the loop as well.
std::vector<UnicodeString> equivalents(const UnicodeString &s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::CanonicalIterator it(s, status);
  std::vector<UnicodeString> out;
  for (UnicodeString e = it.next(); U_SUCCESS(status) && !e.isBogus(); e = it.next()) {
    out.push_back(e);
  }
  return out;
}
// Surrogates are halves of UTF-16 pairs, not characters, and cannot occur in valid UTF-8, so the
// loops over all code points leave them out.
bool isSurrogate(UChar32 c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

TEST(TheDirectEditRule, AgreesWithTheKeywordKeyOnEveryCodePointItAdmits) {
  // Everything that folds or keys to something other than itself, grouped.
  std::unordered_map<std::u16string, std::vector<UChar32>> byFold;
  std::unordered_map<std::u16string, std::vector<UChar32>> byKey;
  std::vector<UChar32> admitted;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  // This pass must be complete before any code point is checked, since the partners of a code
  // point may lie far above it: K is U+004B, while KELVIN SIGN, which also folds to k, is U+212A.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (isSurrogate(c)) {
      continue;
    }
    const UnicodeString text(c);
    const UnicodeString f = fold(text);
    const UnicodeString k = key(text);
    if (f != text) {
      byFold[units(f)].push_back(c);
    }
    if (k != text) {
      byKey[units(k)].push_back(c);
    }
    if (qzk::kitmatch::codePointAgrees(c)) {
      admitted.push_back(c);
    }
  }
  // Without this a rule that admits next to nothing would pass, as the loop below would have
  // little to check.
  ASSERT_GT(admitted.size(), 100000u) << "the rule admits the common letters";

  // Plain means that a code point does not decompose, has combining class 0 and does not join with
  // what precedes it. The last condition is not implied by the others: the Hangul vowel U+1161 has
  // class 0 and no decomposition, yet NFC merges it with a preceding U+1100.
  const auto isPlain = [&](UChar32 d) {
    UnicodeString decomposition;
    return !nfd->getDecomposition(d, decomposition) && u_getCombiningClass(d) == 0 &&
           nfc->hasBoundaryBefore(d);
  };
  size_t disagreements = 0;
  for (const UChar32 c : admitted) {
    const UnicodeString text(c);
    const UnicodeString f = fold(text);
    const UnicodeString k = key(text);
    ASSERT_EQ(k, f) << std::hex << c << ": its key is its fold";
    // Grows in two steps: first the code points that share the fold or the key, then the
    // equivalents of everything gathered so far. For K the groups add U+004B and U+212A. The same
    // string may come in more than once, which only repeats a check.
    std::vector<UnicodeString> candidates = {text, f};
    for (const auto &group : {byFold.find(units(f)), byKey.find(units(k))}) {
      if (group != byFold.end() && group != byKey.end()) {
        for (const UChar32 x : group->second) {
          candidates.emplace_back(x);
        }
      }
    }
    // n is fixed before the loop, so the equivalents appended are not expanded in their turn.
    // Going by index matters as well: push_back may move the elements, which would invalidate
    // iterators into the vector.
    for (size_t i = 0, n = candidates.size(); i < n; ++i) {
      for (const auto &e : equivalents(candidates[i])) {
        candidates.push_back(e);
      }
    }
    for (const auto &s : candidates) {
      // The two answers under comparison: whether the kit would find the stored form s when
      // looking for c, and whether the keyword key would.
      const bool kit = fold(s) == f;
      const bool tool = key(s) == k;
      // The counter moves only on a disagreement, and the first nine are printed; the rest are
      // just counted for the check after the loop.
      if (kit != tool && ++disagreements < 10) {
        ADD_FAILURE() << "U+" << std::hex << c << ": the kit says " << kit << ", the key " << tool;
      }
    }
  }
  EXPECT_EQ(disagreements, 0u);

  // From one code point to whole keywords.
  for (UChar32 x = 0; x <= 0x10FFFF; ++x) {
    if (isSurrogate(x)) {
      continue;
    }
    const UnicodeString text(x);
    const UnicodeString f = fold(text);
    bool foldsToPlain = true;
    for (int32_t i = 0; i < f.length(); i += U16_LENGTH(f.char32At(i))) {
      // Iota is plain by the definition above but is left out, because the combining mark U+0345
      // folds to it. That mark attaches to what precedes it, so it would break the first check
      // below.
      foldsToPlain = foldsToPlain && isPlain(f.char32At(i)) && f.char32At(i) != 0x03B9;
    }
    if (foldsToPlain) {
      // These two facts let the result for single code points carry over to a keyword: such a code
      // point does not merge with the one before it, and normalizing it first does not change its
      // fold.
      EXPECT_TRUE(nfc->hasBoundaryBefore(x)) << std::hex << x;
      EXPECT_EQ(fold(nfc->normalize(text, status)), f) << std::hex << x;
    }
    UnicodeString decomposition;
    // More than one code point, which leaves out singletons such as U+212A, whose decomposition is
    // just K.
    if (nfd->getDecomposition(x, decomposition) && decomposition.countChar32() > 1) {
      bool allPlain = true;
      for (int32_t i = 0; i < decomposition.length(); i += U16_LENGTH(decomposition.char32At(i))) {
        allPlain = allPlain && isPlain(decomposition.char32At(i));
      }
      // Such a keyword is one letter to the key and two to the kit.
      std::string keyword;
      decomposition.toUTF8String(keyword);
      // Decompositions with a combining mark pass by the first half of the condition. The second
      // half matters for the likes of U+0F43, which decomposes into U+0F42 and U+0FB7, both plain:
      // looked at one by one they raise no doubt, so the rule has to refuse the pair.
      EXPECT_TRUE(!allPlain || !qzk::kitmatch::agreesWithKey(keyword))
          << std::hex << x << " decomposes into plain starters alone";
    }
  }
}

TEST(TheDirectEditRule, TakesTheCarefulPathWhereTheKitWouldMissAStoredForm) {
  struct Case {
    const char *keyword;
    bool direct;
  };
  // A single code point that is not admitted sends the whole keyword the careful way: in the word
  // ending in U+00E9 the three ASCII letters before it do not help. The literal with U+00DF is
  // split in two because the e after it would otherwise be read as a further hex digit of the
  // escape.
  for (const auto &[keyword, direct] : std::vector<Case>{
           {"Beach", true},
           {"Summer 2024", true},
           {"Kelvin K", true},  // U+212A folds to k as K does
           {"Stra\xC3\x9F"
            "e",
            true},                                      // full folding: ss
           {"\xD0\x9C\xD0\xBE\xD1\x80\xD0\xB5", true},  // Cyrillic
           {"caf\xC3\xA9", false},                      // U+00E9 is also e + U+0301
           {"a`", false},                               // U+1FEF GREEK VARIA is U+0060
           {"\xC2\xB7", false},                         // U+0387 GREEK ANO TELEIA is U+00B7
           {"\xE8\xB1\x88", false},              // U+8C48, also U+F900 (a compatibility ideograph)
           {"\xCE\xB9", false},                  // iota, the fold of U+0345
           {"\xC4\xB0", false},                  // U+0130 decomposes; folds to i + U+0307
           {"cafe\xCC\x81", false},              // not NFC
           {"\xFF", false},                      // not UTF-8
           {"\xE0\xBD\x82\xE0\xBE\xB7", false},  // U+0F42 U+0FB7, also U+0F43
       }) {
    EXPECT_EQ(qzk::kitmatch::agreesWithKey(keyword), direct) << keyword;
  }
}

// The keyword key folds ASCII text without ICU, taking A-Z to a-z and
// keeping every other character: full case folding does the same to every
// ASCII character.
TEST(TheKeywordKey, FoldsEveryASCIICharacterAsFullCaseFoldingDoes) {
  for (int c = 0; c < 0x80; ++c) {
    const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    icu::UnicodeString full(static_cast<UChar32>(c));
    full.foldCase(U_FOLD_CASE_DEFAULT);
    // The letter's distance from A is added to a: Z is 90, so 90 - 65 + 97 gives 122, which is z.
    const UChar32 expected = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    EXPECT_EQ(folded, expected) << "code point " << c;
    EXPECT_EQ(full, icu::UnicodeString(expected)) << "code point " << c << " (full folding)";
  }
}

TEST(TheDirectEditRule, AnswersASCIIKeywordsAsTheRuleDoes) {
  // Every ASCII character alone, after a letter and before one, and every
  // pair of the characters whose equivalents or folds are not themselves
  // alone (K and KELVIN SIGN, the letters that fold, the refused ones).
  std::vector<std::string> keywords;
  // Gives 512 keywords, four for each of 128 characters. The string is built from a count and a
  // character, so U+0000 yields a keyword of length one and not an empty one.
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    keywords.insert(keywords.end(), {one, "a" + one, one + "Z", "Beach " + one});
  }
  // The grave accent and the semicolon are here because U+1FEF and U+037E are canonically
  // equivalent to them. Ten characters make 100 ordered pairs, doubled ones included; as a
  // std::string the set does not bring its terminating zero into the loops.
  const std::string special = "Kk`;Aa Zz0";
  for (const char a : special) {
    for (const char b : special) {
      keywords.push_back(std::string{a, b});
    }
  }
  for (const auto &keyword : keywords) {
    // Compares the answer callers get with the one worked out by the rule alone; for ASCII
    // keywords the two must not differ in either direction.
    EXPECT_EQ(qzk::kitmatch::agreesWithKey(keyword), qzk::kitmatch::agreesWithKeyByRule(keyword))
        << "keyword of code points " << [&] {
             // Prints the characters as numbers, since many of these keywords hold control
             // characters that would not be readable in the message.
             std::string codes;
             for (const char c : keyword) {
               codes += std::to_string(static_cast<unsigned char>(c)) + " ";
             }
             return codes;
           }();
  }
}

}  // namespace

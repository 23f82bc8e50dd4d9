// qzkeywords find with queries, and used, run as a user runs them: the
// built executable over a real folder whose values are set with setxattr.

#include "TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using qz::test::CommandResult;
using qz::test::TempDir;

// Setting this attribute directly, rather than with the tool's own add, keeps these tests
// independent of how the tool writes. A value is a run of keywords, each ended by ";", so
// "Beach;Sunset;" holds two.
constexpr const char *kAttribute = "user.QZKeywords";

std::string tool() {
  return qz::test::toolPath();
}

// Only text closed by end counts as a record: "a\nb" gives just "a", so output that lost its final
// terminator shows up as a missing entry. Empty text gives no records. Pass '\0' for output of
// find -0.
std::vector<std::string> lines(const std::string &text, char end = '\n') {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == end) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A folder of files with odd keywords: the query table runs against it.
class AQueryUser : public ::testing::Test {
protected:
  void SetUp() override {
    QZ_REQUIRE_USER_XATTRS(files_.path());
    // A fatal failure here keeps the test body from running, so a missing executable is reported
    // once instead of as a string of wrong results.
    ASSERT_EQ(::access(tool().c_str(), X_OK), 0) << "qzkeywords is not built: " << tool();
    const std::map<std::string, std::string> values = {
        {"a", "Beach;Sunset;"},
        {"b", "beach;"},
        {"c", "Summer 2024;rock and roll;"},
        {"d", "Cafe\xCC\x81;"},  // decomposed: e and a combining acute
        {"e", ";"},              // the empty keyword alone
        {"g", "Sunset;BEACH;Sea;"},
        {"h", "Say \"hi\";back\\slash;"},
        {"i", "and;Trip (2019);"},
        {"k", "Stra\xC3\x9F"
              "e;"},  // Straße
        {"sub", "Beach;"},
        {"sub/j", "Sea;"},
    };
    // The folder has to exist before the loop, which creates sub/j inside it and sets a value on
    // sub itself.
    files_.makeDir("sub");
    files_.makeFile("f");  // no value at all
    for (const auto &[name, value] : values) {
      if (name != "sub") {
        files_.makeFile(name);
      }
      qz::test::setRawXattr(files_ / name, kAttribute, value);
    }
    // The target carries Beach and Sunset, so a search that followed or listed links would add
    // "link" to the results of many queries below; no expected list holds it.
    ASSERT_EQ(::symlink((files_ / "a").c_str(), (files_ / "link").c_str()), 0);
  }

  // HOME is a temporary folder apart from files_, so the real user's keyword list plays no part
  // and nothing written in HOME can turn up among the items searched.
  CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), tool());
    return qz::test::runCommand(args, {{"HOME", home_.path()}});
  }

  // The names found (relative to the folder, "." for the folder itself).
  std::vector<std::string> names(const std::string &out) {
    std::vector<std::string> found;
    for (const auto &path : lines(out)) {
      // The extra 1 drops the slash after the folder, so its sub/j becomes "sub/j". Any path other
      // than the folder itself must lie below it, or the cut falls in the wrong place.
      found.push_back(path == files_.path() ? "." : path.substr(files_.path().size() + 1));
    }
    return found;
  }

  TempDir home_{"query-home"};
  TempDir files_{"query-files"};
};

// The rows rely on one another to pin down grouping. "sea or beach and sunset" is sea (g, sub/j)
// joined with beach and sunset (a, g), giving a, g and sub/j; with the parentheses of a later row
// sub/j drops out, as it lacks Sunset. The folder "." has no value, so it matches where a keyword
// is only denied.
TEST_F(AQueryUser, FindsWhatEachQueryMeans) {
  struct Case {
    const char *query;
    std::vector<std::string> found;  // sorted as find prints them
  } cases[] = {
      // Precedence: not over and, and over or.
      {"beach and not sunset", {"b", "sub"}},
      {"sea or beach and sunset", {"a", "g", "sub/j"}},
      {"not beach and sunset", {}},
      {"not beach or sea", {".", "c", "d", "e", "f", "g", "h", "i", "k", "sub/j"}},
      {"not not beach", {"a", "b", "g", "sub"}},
      // Parentheses.
      {"(sea or beach) and sunset", {"a", "g"}},
      {"not (beach or sunset or sea)", {".", "c", "d", "e", "f", "h", "i", "k"}},
      {"((sea))", {"g", "sub/j"}},
      // Quoting, and bare keywords that hold spaces.
      {"\"rock and roll\"", {"c"}},
      {"\"Say \\\"hi\\\"\"", {"h"}},
      {"\"back\\\\slash\"", {"h"}},
      {"\"and\" or \"Trip (2019)\"", {"i"}},
      {"Summer 2024", {"c"}},
      {"Summer 2024 or sea", {"c", "g", "sub/j"}},
      {"\"Summer 2024\"and\"rock and roll\"", {"c"}},
      // Letter case, of keywords and of operators.
      {"BEACH", {"a", "b", "g", "sub"}},
      {"Beach AND Sunset", {"a", "g"}},
      {"STRASSE", {"k"}},
      // Canonical equivalents: composed in the query, decomposed on the file.
      {"caf\xC3\xA9", {"d"}},
      {"CAF\xC3\x89 or sea", {"d", "g", "sub/j"}},
      // Whole keywords only.
      {"Beac", {}},
      {"sun", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    const auto result = run({"find", c.query, files_.path()});
    // Finding nothing is status 1, not an error: "not beach and sunset" ends so because both files
    // with Sunset, a and g, also carry Beach.
    EXPECT_EQ(result.exitCode, c.found.empty() ? 1 : 0) << result.err;
    // This also rules out the note about a text that is itself a keyword in use, which is why the
    // unquoted "rock and roll" has a test of its own.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(names(result.out), c.found);
  }
}

TEST_F(AQueryUser, FindsUntaggedFilesAndFoldersAndNeverLinks) {
  const auto untagged = run({"find", "--untagged", files_.path()});
  EXPECT_EQ(untagged.exitCode, 0) << untagged.err;
  EXPECT_EQ(names(untagged.out), (std::vector<std::string>{".", "e", "f"}))
      << "a value of only the empty keyword holds no keyword";
  // Both sub and sub/j carry a keyword, so not even the folder given as the starting point is
  // listed.
  const auto below = run({"find", "--untagged", files_ / "sub"});
  EXPECT_EQ(below.exitCode, 1) << "every item there is tagged";
  EXPECT_EQ(below.out, "");
  // The starting point may be a single file, which is then itself the item tested.
  const auto json = run({"find", "--json", "--untagged", files_ / "f"});
  EXPECT_EQ(json.out, "[\n  \"" + files_ / "f" + "\"\n]\n");
  const auto nul = run({"find", "-0", "sea", files_.path()});
  EXPECT_EQ(lines(nul.out, '\0'), (std::vector<std::string>{files_ / "g", files_ / "sub/j"}));
}

// Paths that agree far past the folder given and part at every place the
// order can turn on: a name that begins another, "/" against lower bytes,
// bytes above 0x7f, the last byte of a long name.
TEST_F(AQueryUser, PrintsPathsInTheOrderOfTheirBytes) {
  const std::string folder = files_.makeDir("holiday-photographs-2024");
  // This local hides the fixture's names(), so the results here are compared as full paths.
  const std::vector<std::string> names = {
      "summer-at-the-beach",
      "summer-at-the-beach-",
      "summer-at-the-beach-0001.jpg",
      "summer-at-the-beach-0002.jpg",
      "summer-at-the-beach.jpg",
      "summer-at-the-beach/0001.jpg",
      "summer-at-the-beach/0001.jpg.xmp",
      "summer-at-the-bea",
      "summer-at-the-beaci",
      "summer-\xC3\xA9t\xC3\xA9-at-the-beach",
      "summer-\x7F",
      "Summer-at-the-beach",
      "s",
  };
  // This name is both a tagged item and the parent of two others, so it is made as a folder first
  // and the loop only sets its value.
  files_.makeDir("holiday-photographs-2024/summer-at-the-beach");
  std::vector<std::string> expected;
  for (const std::string &name : names) {
    const std::string path = folder + "/" + name;
    if (name != "summer-at-the-beach") {
      files_.makeFile("holiday-photographs-2024/" + name);
    }
    qz::test::setRawXattr(path, kAttribute, "Beach;");
    expected.push_back(path);
  }
  // Whole paths are compared, not one folder level at a time. Since "-" (0x2D) and "." (0x2E) come
  // before "/" (0x2F), "summer-at-the-beach.jpg" sorts between the folder summer-at-the-beach and
  // that folder's own contents. With signed bytes, 0xC3 would wrongly come before 0x7F.
  std::sort(expected.begin(), expected.end());  // by unsigned bytes
  const auto result = run({"find", "beach", folder});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(lines(result.out), expected);
  const auto nul = run({"find", "-0", "beach", folder});
  EXPECT_EQ(lines(nul.out, '\0'), expected);
}

TEST_F(AQueryUser, ReportsUnreadableValuesAndFindsTheRest) {
  const std::string bad = files_.makeFile("bad");
  // The byte 0xFF never occurs in UTF-8. The readable Beach before it does not count either: the
  // first query below must not list this file.
  qz::test::setRawXattr(bad, kAttribute, "Beach;\xFF;");
  const std::string message =
      "qzkeywords: the keywords of " + bad + " cannot be read (not UTF-8)\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> found;
  } cases[] = {
      {{"find", "beach and not sunset", files_.path()}, {"b", "sub"}},
      // Neither without the keyword nor untagged: it cannot be read.
      {{"find", "not beach and not sea", files_.path()}, {".", "c", "d", "e", "f", "h", "i", "k"}},
      {{"find", "--untagged", files_.path()}, {".", "e", "f"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto result = run(c.args);
    // Status 3 is expected although items were found and printed: an unreadable value outranks a
    // successful search.
    EXPECT_EQ(result.exitCode, 3);
    // Comparing the whole text also checks that the file is reported just once in a run.
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(names(result.out), c.found);
  }
}

TEST_F(AQueryUser, RefusesQueriesThatDoNotParseShowingWhere) {
  const std::string hint =
      "  a keyword that holds parentheses or the words and, or, not is written "
      "in double quotes: ";
  struct Case {
    const char *query;
    std::string message;
    // Counted from 0, so it is also the number of spaces before the caret: in "beach or or sun"
    // the second "or" starts after nine characters. The two wide characters of a later row take
    // two columns each, so with " or " the caret stands at 8, though ten bytes come before it.
    size_t column;  // of the caret under the query
    // Rows that leave this out expect no hint line, and the comparison of the whole text fails if
    // one is printed.
    std::string hint = "";
  } cases[] = {
      {"beach and", "expected a keyword, \"not\" or \"(\", but found the end of the query", 9},
      {"beach or or sun", "expected a keyword, \"not\" or \"(\", but found \"or\"", 9},
      {"not", "expected a keyword, \"not\" or \"(\", but found the end of the query", 3},
      {"()", "expected a keyword, \"not\" or \"(\", but found \")\"", 1},
      {"(beach", "expected \"and\", \"or\" or \")\", but found the end of the query", 6},
      {"beach)", "expected \"and\", \"or\" or the end of the query, but found \")\"", 5,
       hint + "\"beach)\""},
      {"beach not sunset", "expected \"and\", \"or\" or the end of the query, but found \"not\"", 6,
       hint + "\"beach not sunset\""},
      {"Trip (2019)", "expected \"and\", \"or\" or the end of the query, but found \"(\"", 5,
       hint + "\"Trip (2019)\""},
      {"and", "expected a keyword, \"not\" or \"(\", but found \"and\"", 0, hint + "\"and\""},
      {"beach \"sea\"",
       "expected \"and\", \"or\" or the end of the query, but found a quoted keyword", 6},
      {"sea or \"open", "the quoted keyword has no closing quote", 7},
      {"\"a\\x\"", "expected \\\" or \\\\ after a backslash in a quoted keyword", 2},
      {"x and \"a;b\"", "the keyword contains \";\", which separates keywords", 6},
      {"x or \"\"", "the keyword is empty", 5},
      // Columns, not bytes: the caret stands under the place on a terminal.
      {"caf\xC3\xA9 and and", "expected a keyword, \"not\" or \"(\", but found \"and\"", 9},
      {"\xE6\xBC\xA2\xE5\xAD\x97 or )", "expected a keyword, \"not\" or \"(\", but found \")\"", 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    const auto result = run({"find", c.query, files_.path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    // The query and the caret line get the same indent of two spaces, which keeps the column
    // independent of the message above.
    std::string expected =
        "qzkeywords: " + c.message + "\n  " + c.query + "\n  " + std::string(c.column, ' ') + "^\n";
    if (!c.hint.empty()) {
      expected += c.hint + "\n";
    }
    EXPECT_EQ(result.err, expected);
  }
  // A query of one keyword that cannot be stored is refused as every command
  // refuses it, without the place.
  for (const auto &[query, message] : std::map<std::string, std::string>{
           {";", "the keyword contains \";\", which separates keywords"},
           {"", "the query is empty"},
           {"  ", "the query is empty"}}) {
    const auto result = run({"find", query, files_.path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "qzkeywords: " + message + "\n");
  }
  // Only the mention of a query is checked, which leaves the wording of the usage message free to
  // change.
  const auto none = run({"find"});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("query"), std::string::npos) << none.err;
}

// Nesting is bounded: 256 levels of "(" and "not" are read, one more is a
// usage error at the place, however small the stack (1 MiB here) and
// however deep the text goes; long flat queries need no stack at all.
TEST_F(AQueryUser, RefusesQueriesNestedTooDeepAndNeverOverflowsTheStack) {
  const auto repeat = [](const std::string &piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
      out += piece;
    }
    return out;
  };
  const std::string nested = "the query nests more than 256 parentheses and \"not\" deep";
  struct Case {
    std::string name;
    std::string query;
    int exitCode;
    std::vector<std::string> found;  // exit 0
    size_t caret = 0;                // exit 2: the byte offset the caret stands under
  };
  std::string chain = "nothing";
  for (int i = 0; i < 10000; ++i) {  // one argument holds at most 128 KiB
    chain += " or nothing";
  }
  const std::vector<Case> cases = {
      {"256 parentheses", repeat("(", 256) + "sea" + repeat(")", 256), 0, {"g", "sub/j"}},
      {"257 parentheses", repeat("(", 257) + "sea" + repeat(")", 257), 2, {}, 256},
      {"25,000 parentheses", repeat("(", 25000) + "sea" + repeat(")", 25000), 2, {}, 256},
      {"25,000 unclosed", repeat("(", 25000), 2, {}, 256},
      {"256 nots", repeat("not ", 256) + "sea", 0, {"g", "sub/j"}},
      {"25,000 nots", repeat("not ", 25000) + "sea", 2, {}, 4 * 256},
      {"mixed", repeat("not (", 200) + "sea" + repeat(")", 200), 2, {}, 5 * 128},
      {"a flat chain of 10,002 keywords", chain + " or sea", 0, {"g", "sub/j"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = qz::test::runCommand(
        {"prlimit", "--stack=1048576", "--", tool(), "find", c.query, files_.path()},
        {{"HOME", home_.path()}});
    ASSERT_EQ(result.exitCode, c.exitCode) << result.err.substr(0, 300);
    if (c.exitCode == 0) {
      EXPECT_EQ(names(result.out), c.found);
      continue;
    }
    EXPECT_EQ(result.out, "");
    const auto shown = lines(result.err);
    ASSERT_EQ(shown.size(), 3U) << result.err.substr(0, 300);
    EXPECT_EQ(shown[0], "qzkeywords: " + nested + " (at byte " + std::to_string(c.caret + 1) +
                            " of the query)");
    EXPECT_EQ(shown[2], "  " + std::string(c.caret, ' ') + "^");
  }
}

TEST_F(AQueryUser, TellsWhenATextReadAsAQueryIsAlsoAKeywordInUse) {
  // Read as a query this asks for two keywords, rock and roll, which no item has; c carries the
  // three words as one keyword, and that sets off the note.
  const auto result = run({"find", "rock and roll", files_.path()});
  EXPECT_EQ(result.exitCode, 1) << "rock and roll are not two keywords of c";
  EXPECT_NE(result.err.find("\"rock and roll\" was read as a query"), std::string::npos)
      << result.err;
  const auto quiet = run({"find", "beach and sunset", files_.path()});
  EXPECT_EQ(quiet.err, "") << "no item carries \"beach and sunset\"";
}

TEST_F(AQueryUser, UsedGroupsCaseAndNormalizationVariantsAndEndsRecordsWithNUL) {
  // A folder of its own keeps the fixture's Beach and Sea files out of the counts.
  TempDir dir("query-used");
  const std::string composed = "Caf\xC3\xA9";
  const std::string decomposed = "Cafe\xCC\x81";
  const std::map<std::string, std::string> values = {
      {"1", decomposed + ";Sea;"},
      {"2", composed + ";" + decomposed + ";"},  // one keyword twice: the file counts once
      {"3", "CAFE\xCC\x81;"},
      {"4", "Line\nbreak;sea;"},
  };
  for (const auto &[name, value] : values) {
    qz::test::setRawXattr(dir.makeFile(name), kAttribute, value);
  }
  const auto used = run({"used", dir.path()});
  EXPECT_EQ(used.exitCode, 0) << used.err;
  // Files 1, 2 and 3 share one keyword, hence 3, with file 2 counted once for its two forms. The
  // composed spelling is expected even though only file 2 stores those bytes and two files store
  // the decomposed ones, so raw byte counts do not settle the spelling. The text is compared whole
  // because the newline inside a keyword would make lines() split it.
  EXPECT_EQ(used.out, "3\t" + composed + "\n2\tSea\n1\tLine\nbreak\n")
      << "spelled as most files spell it, the composed form among equals";
  const auto nul = run({"used", "-0", dir.path()});
  EXPECT_EQ(nul.exitCode, 0) << nul.err;
  // The NULs are added as single characters, since a string literal appended here would end at its
  // first NUL and lose it.
  EXPECT_EQ(nul.out, "3\t" + composed + '\0' + "2\tSea" + '\0' + "1\tLine\nbreak" + '\0');
}

}  // namespace

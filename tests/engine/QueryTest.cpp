// Queries through the C interface: parse errors with their byte offsets and
// messages, evaluation on stored values and on real files, and the literal
// reading of a text such as "rock and roll".
#include "TestSupport.h"
#include "engine/QZEngine.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Parses query texts into QZQuery objects and evaluates them on value bytes or on a file's
// extended attribute, whose name is given here because the file test writes it directly. parse
// returns an owning QueryPtr and matches passes a string with its length, so many tests are tables
// of query, value and result. A query also remembers that it met a value holding its whole text as
// one keyword, so the order of calls matters when that is checked. Error messages follow LANGUAGE,
// which belongs to the whole process and stays set between tests.
constexpr const char *kAttribute = "user.QZKeywords";

// Makes unique_ptr hand the query back through the library's release call, also when an ASSERT
// leaves the test early.
struct QueryDeleter {
  void operator()(QZQuery *query) const { QZQueryRelease(query); }
};
using QueryPtr = std::unique_ptr<QZQuery, QueryDeleter>;

// For texts expected to parse. A failure is recorded with EXPECT, which does not stop the test, so
// the pointer returned can be null and callers may need to check it. The message and hint belong
// to the caller and are freed after the message has been printed.
QueryPtr parse(const std::string &text) {
  QZQuery *query = nullptr;
  QZQueryError error = QZ_INIT_QUERY_ERROR;
  const QZStatus status = QZQueryCreate(text.c_str(), &query, &error);
  EXPECT_EQ(status, kQZStatusOK) << text << ": " << (error.message ? error.message : "");
  QZFree(error.message);
  QZFree(error.hint);
  return QueryPtr(query);
}

// Passes the size along, since the library reads a value by length and not up to a terminator.
bool matches(const QZQuery *query, const std::string &value) {
  return QZQueryMatchesValue(query, value.data(), value.size());
}

// Offsets count bytes from the start of the text: in "sea or or sun" the second "or" starts at 7,
// and in "beach and" the offset 9 is just past the end. For a bad quoted keyword the offset is
// that of the opening quote. Where there is no place to show, pointsAtPlace is false and the
// offset is 0.
TEST(QueryParse, RefusesWhatDoesNotParseSayingWhere) {
  ::setenv("LANGUAGE", "", 1);
  const struct {
    std::string text;
    QZStatus status;
    size_t offset;
    bool pointsAtPlace;
    const char *message;  // the beginning of the message
    const char *hint;     // part of the hint, or null for none
  } cases[] = {
      {"", kQZStatusQuerySyntax, 0, false, "the query is empty", nullptr},
      {"   ", kQZStatusQuerySyntax, 0, false, "the query is empty", nullptr},
      {"beach and", kQZStatusQuerySyntax, 9, true,
       "expected a keyword, \"not\" or \"(\", but found the end of the query", nullptr},
      {"(beach", kQZStatusQuerySyntax, 6, true,
       "expected \"and\", \"or\" or \")\", but found the end of the query", nullptr},
      {"beach)", kQZStatusQuerySyntax, 5, true,
       "expected \"and\", \"or\" or the end of the query, but found \")\"", "\"beach)\""},
      {"sea or or sun", kQZStatusQuerySyntax, 7, true,
       "expected a keyword, \"not\" or \"(\", but found \"or\"", nullptr},
      {"beach \"sun", kQZStatusQuerySyntax, 6, true, "the quoted keyword has no closing quote",
       nullptr},
      {"\"a\\b\"", kQZStatusQuerySyntax, 2, true, "expected \\\" or \\\\ after a backslash",
       nullptr},
      {"summer (2024)", kQZStatusQuerySyntax, 7, true,
       "expected \"and\", \"or\" or the end of the query, but found \"(\"", "\"summer (2024)\""},
      {"sun and \"a;b\"", kQZStatusInvalidKeyword, 8, true,
       "the keyword contains \";\", which separates keywords", nullptr},
      {"sun or \"\"", kQZStatusInvalidKeyword, 7, true, "the keyword is empty", nullptr},
      // One keyword that could never be stored: no place to show.
      {"a;b", kQZStatusInvalidKeyword, 0, false, "the keyword contains \";\"", nullptr},
      {"beach\xFF", kQZStatusQuerySyntax, 0, false, "the query is not valid UTF-8 text", nullptr},
  };
  for (const auto &c : cases) {
    QZQuery *query = nullptr;
    // The initializer also sets the struct's size, without which the call would refuse it.
    QZQueryError error = QZ_INIT_QUERY_ERROR;
    EXPECT_EQ(QZQueryCreate(c.text.c_str(), &query, &error), c.status) << c.text;
    if (c.status == kQZStatusOK) {
      EXPECT_NE(query, nullptr);
      EXPECT_EQ(error.message, nullptr);
      QZQueryRelease(query);
      continue;
    }
    // A failed parse must leave the query null, so there is nothing to release.
    EXPECT_EQ(query, nullptr) << c.text;
    EXPECT_EQ(error.offset, c.offset) << c.text;
    EXPECT_EQ(error.pointsAtPlace, c.pointsAtPlace) << c.text;
    ASSERT_NE(error.message, nullptr) << c.text;
    // Searching with rfind from position 0 can match at the start only, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(std::string(error.message).rfind(c.message, 0), 0U)
        << c.text << ": " << error.message;
    if (c.hint == nullptr) {
      EXPECT_EQ(error.hint, nullptr) << c.text << ": " << error.hint;
    } else {
      ASSERT_NE(error.hint, nullptr) << c.text;
      // The hint repeats the whole query in quotes, the form in which it would be read as a single
      // keyword.
      EXPECT_NE(std::string(error.hint).find(c.hint), std::string::npos) << error.hint;
    }
    QZFree(error.message);
    QZFree(error.hint);
  }
}

// Each "not " is one level and four bytes long. With 300 of them, 256 are accepted and the error
// points to the 257th, at byte 256 * 4 = 1024. Parentheses count as levels too, as the last check
// shows.
TEST(QueryParse, BoundsTheNestingAtAByteOffset) {
  std::string deep;
  for (int i = 0; i < 300; ++i) {
    deep += "not ";
  }
  deep += "beach";
  QZQuery *query = nullptr;
  QZQueryError error = QZ_INIT_QUERY_ERROR;
  EXPECT_EQ(QZQueryCreate(deep.c_str(), &query, &error), kQZStatusQuerySyntax);
  EXPECT_EQ(error.offset, 256U * 4);
  ASSERT_NE(error.message, nullptr);
  EXPECT_NE(std::string(error.message).find("more than 256"), std::string::npos);
  QZFree(error.message);
  QZFree(error.hint);
  // 256 levels are fine.
  std::string fine(std::string(256, '(') + "beach" + std::string(256, ')'));
  // The temporary query lives until the full expression ends, so the raw pointer is valid
  // throughout matches.
  EXPECT_TRUE(matches(parse(fine).get(), "Beach;"));
}

// The language is looked up when the error is made, so changing the variable between two calls is
// enough. The last row returns to English, which also leaves the environment that way for later
// tests.
TEST(QueryParse, GivesItsMessagesInTheUsersLanguage) {
  const struct {
    const char *language;
    const char *message;
  } cases[] = {
      {"de", "die Abfrage ist leer"},   {"fr", "la requête est vide"},
      {"es", "la consulta está vacía"}, {"ja", "クエリが空です"},
      {"", "the query is empty"},
  };
  for (const auto &c : cases) {
    ::setenv("LANGUAGE", c.language, 1);
    QZQuery *query = nullptr;
    QZQueryError error = QZ_INIT_QUERY_ERROR;
    EXPECT_EQ(QZQueryCreate("", &query, &error), kQZStatusQuerySyntax);
    ASSERT_NE(error.message, nullptr);
    EXPECT_STREQ(error.message, c.message) << c.language;
    QZFree(error.message);
  }
}

TEST(QueryParse, RefusesMissingArgumentsAndTakesANullError) {
  QZQuery *query = nullptr;
  EXPECT_EQ(QZQueryCreate(nullptr, &query, nullptr), kQZStatusInvalidArgument);
  EXPECT_EQ(QZQueryCreate("a", nullptr, nullptr), kQZStatusInvalidArgument);
  QZQueryError tooSmall = QZ_INIT_QUERY_ERROR;
  // Too small a size is refused before the query is looked at as a success: the text "a" would
  // parse.
  tooSmall.size = sizeof(size_t);
  EXPECT_EQ(QZQueryCreate("a", &query, &tooSmall), kQZStatusInvalidArgument);
  EXPECT_EQ(QZQueryCreate("(", &query, nullptr), kQZStatusQuerySyntax);
  // None of the refused calls above may have stored a query.
  EXPECT_EQ(query, nullptr);
  QZQueryRelease(nullptr);
  // A null query matches nothing, and releasing null is allowed, so a caller can clean up without
  // checking first.
  EXPECT_FALSE(QZQueryMatchesValue(nullptr, "a;", 2));
}

// The precedence rows pick values for which the groupings differ: "a or b and c" is true on "a;"
// only if "and" binds first, since (a or b) and c would need c as well. Values with no keyword, ""
// and ";", satisfy "not beach".
TEST(QueryEvaluation, FindsWhatEachQueryMeans) {
  const struct {
    const char *query;
    std::string value;
    bool found;
  } cases[] = {
      {"beach", "Beach;", true},
      {"beach", "Sun;BEACH;", true},
      {"beach", "beaches;", false},
      {"beach", "be;ach;", false},
      {"beach and sun", "sun;Beach;", true},
      {"beach and sun", "Beach;", false},
      {"beach and not sun", "Beach;Sun;", false},
      {"beach or sea", "Sea;", true},
      // and binds closer than or, not closer than and.
      {"a or b and c", "a;", true},
      {"a or b and c", "b;", false},
      {"(a or b) and c", "b;c;", true},
      {"not a and b", "b;", true},
      {"not (a and b)", "a;b;", false},
      {"not beach", "", true},
      {"not beach", ";", true},
      {"not beach", "Sea;", true},
      {"beach", "", false},
      // Quoting, spaces, operator words in any case.
      {"\"rock and roll\"", "Rock and Roll;", true},
      {"rock and roll", "rock;roll;", true},
      {"rock AND roll", "Rock;Roll;", true},
      {"Summer 2024", "summer 2024;", true},
      {"\"Say \\\"hi\\\"\"", "say \"hi\";", true},
      // The same-keyword rule.
      {"Stra\xC3\x9F"
       "e",
       "STRASSE;", true},
      {"Caf\xC3\xA9", "CAFE\xCC\x81;", true},
      {"i", "\xC4\xB1;", false},
  };
  for (const auto &c : cases) {
    const auto query = parse(c.query);
    // Stops here if parsing failed, before the null query is used for a match.
    ASSERT_TRUE(query) << c.query;
    EXPECT_EQ(matches(query.get(), c.value), c.found) << c.query << " on " << c.value;
  }
  // This query has no text form here and comes from its own call. It matches a value without
  // keywords, and a lone separator counts as such.
  QZQuery *untagged = nullptr;
  ASSERT_EQ(QZQueryCreateUntagged(&untagged), kQZStatusOK);
  const QueryPtr owned(untagged);
  EXPECT_TRUE(matches(untagged, ""));
  EXPECT_TRUE(matches(untagged, ";"));
  EXPECT_FALSE(matches(untagged, "a;"));
  // Not terminated: only length bytes are the value.
  const auto beach = parse("beach");
  EXPECT_TRUE(QZQueryMatchesValue(beach.get(), "Beach;Sunset;", 6));
  EXPECT_TRUE(QZQueryMatchesValue(beach.get(), "Beachy", 5));
  EXPECT_FALSE(QZQueryMatchesValue(beach.get(), "BeachX", 6));
}

// Matching must not need a lock from the caller. Eight threads share one query, and each counts
// its wrong answers in its own element, so the counters need no lock either.
TEST(QueryEvaluation, IsSafeFromSeveralThreadsOnOneQuery) {
  const auto query = parse("(beach or sea) and not sun");
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Every third value is "sea;Sun;", which the "not sun" part rejects. The others alternate
        // between a match on beach and a match on sea, so both sides of the "or" are used.
        const bool expected = (i % 3) != 0;
        const std::string value = expected ? (i % 2 ? "Beach;" : "Caf\xC3\xA9;Sea;") : "sea;Sun;";
        wrong[t] += matches(query.get(), value) != expected ? 1 : 0;
      }
    });
  }
  // Joining comes before the counters are read, so the comparison sees the final numbers.
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// The literal is the text without its outer spaces, and exists only where the query reads the
// words otherwise: "rock and roll" is two keywords joined by "and", while "Summer 2024" is one
// keyword already and has none.
TEST(QueryLiteral, IsTheWholeTextAsOneKeywordAndIsNotedWhenMet) {
  const struct {
    const char *query;
    const char *literal;  // null: none
  } cases[] = {
      {"rock and roll", "rock and roll"}, {"  not found  ", "not found"},
      {"Trip (2019)", nullptr},  // does not parse
      {"\"rock and roll\"", nullptr},     {"beach", nullptr},
      {"Summer 2024", nullptr},  // read as itself already
  };
  for (const auto &c : cases) {
    QZQuery *query = nullptr;
    if (QZQueryCreate(c.query, &query, nullptr) != kQZStatusOK) {
      // A text that does not parse gives no query to ask, so its row must expect no literal.
      EXPECT_EQ(c.literal, nullptr) << c.query;
      continue;
    }
    const QueryPtr owned(query);
    // Starts as a pointer that is not null and must not be followed, so a null result proves that
    // the call wrote it.
    char *literal = reinterpret_cast<char *>(1);
    ASSERT_EQ(QZQueryCopyLiteral(query, &literal), kQZStatusOK);
    if (c.literal == nullptr) {
      EXPECT_EQ(literal, nullptr) << c.query;
    } else {
      ASSERT_NE(literal, nullptr) << c.query;
      EXPECT_STREQ(literal, c.literal);
    }
    QZFree(literal);
  }
  const auto query = parse("rock and roll");
  EXPECT_FALSE(QZQueryLiteralSeen(query.get()));
  // rock alone satisfies neither the query nor the whole text, so the note must stay unset after a
  // match attempt.
  EXPECT_FALSE(matches(query.get(), "rock;"));
  EXPECT_FALSE(QZQueryLiteralSeen(query.get()));
  // Not found by the query, but the value carries the whole text.
  EXPECT_FALSE(matches(query.get(), "Rock and Roll;"));
  // The match returned false, since the value has neither rock nor roll as a keyword of its own,
  // yet the query noted the whole text. The note is kept in the query, so these calls must run in
  // this order.
  EXPECT_TRUE(QZQueryLiteralSeen(query.get()));
  EXPECT_FALSE(QZQueryLiteralSeen(nullptr));
}

TEST(QueryOnAFile, ReadsTheFilesStoredValue) {
  qz::test::TempDir dir("engine-query");
  // The test stores user extended attributes in this folder, so support for them is checked before
  // the first write.
  QZ_REQUIRE_USER_XATTRS(dir.path());
  const std::string tagged = dir.makeFile("tagged");
  qz::test::setRawXattr(tagged, kAttribute, "Beach;Sun;");
  const std::string plain = dir.makeFile("plain");
  const std::string bad = dir.makeFile("bad");
  // Written raw, since \xFF is not valid UTF-8 and would be refused as a keyword.
  qz::test::setRawXattr(bad, kAttribute, "Beach;\xFF;");
  const auto beach = parse("beach and sun");
  const auto notBeach = parse("not beach");
  bool found = false;
  ASSERT_EQ(QZQueryMatchesFile(beach.get(), tagged.c_str(), &found), kQZStatusOK);
  EXPECT_TRUE(found);
  // A file without the attribute is read as an empty value, not as an error, so "not beach" finds
  // it just below.
  ASSERT_EQ(QZQueryMatchesFile(beach.get(), plain.c_str(), &found), kQZStatusOK);
  EXPECT_FALSE(found);
  ASSERT_EQ(QZQueryMatchesFile(notBeach.get(), plain.c_str(), &found), kQZStatusOK);
  EXPECT_TRUE(found);
  // Cleared because the last call set it to true; a failing call must not turn it on again.
  found = false;
  // A value that is not valid text is reported as a status, so the caller can tell it from a file
  // that does not match.
  EXPECT_EQ(QZQueryMatchesFile(notBeach.get(), bad.c_str(), &found), kQZStatusInvalidKeyword);
  EXPECT_FALSE(found);
  // A missing file is an error, unlike an existing file without keywords.
  EXPECT_EQ(QZQueryMatchesFile(beach.get(), (dir / "missing").c_str(), &found), kQZStatusNotFound);
  EXPECT_EQ(QZQueryMatchesFile(beach.get(), nullptr, &found), kQZStatusInvalidArgument);
}

}  // namespace

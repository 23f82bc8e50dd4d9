// The same-keyword rule and the keyword checks of the C interface:
// normalization, full case folding, and text that is not UTF-8.
#include "engine/QZEngine.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the keyword functions of the C interface against tables of texts and expected results,
// with special characters spelled as UTF-8 bytes so that composed and decomposed forms stay apart.
// Strings returned through a char ** belong to the caller: owned copies one, frees it with QZFree
// and returns the copy, so assertions can compare values without leaking. A null pointer becomes
// "<null>", so a missing string shows as a mismatch instead of reaching std::string. Split lists
// have a release call of their own.
std::string owned(char *text) {
  std::string copy = text == nullptr ? "<null>" : text;
  QZFree(text);
  return copy;
}

// The two spellings look alike but differ in bytes: this one takes five, the decomposed one six.
const std::string kNFC = "Caf\xC3\xA9";   // Café, é composed
const std::string kNFD = "Cafe\xCC\x81";  // Café, e and a combining acute
// The literal is split because a hex escape takes in every hex digit that follows: joined, the e
// would become part of \x9F.
const std::string kSharpS = "Stra\xC3\x9F"
                            "e";                   // Straße
const std::string kDotlessI = "\xC4\xB1";          // ı
const std::string kDottedI = "\xC4\xB0";           // İ
const std::string kAngstromSign = "\xE2\x84\xAB";  // U+212B, canonically Å
const std::string kARing = "\xC3\xA5";             // å

// A keyword may take 65535 bytes and no more. Decomposed text passes as it is, so a fine result
// doesn't mean that the text is already in its stored form.
TEST(KeywordCheck, TellsWhyTextCannotBeAKeyword) {
  const struct {
    std::string text;
    QZKeywordProblem problem;
  } cases[] = {
      {"Beach", kQZKeywordFine},
      {kNFD, kQZKeywordFine},
      {"Summer 2024 (Nice)", kQZKeywordFine},
      {"", kQZKeywordEmpty},
      {"a;b", kQZKeywordHasSeparator},
      {";", kQZKeywordHasSeparator},
      {"a\tb", kQZKeywordHasControl},
      {"line\nbreak", kQZKeywordHasControl},
      {"del\x7F", kQZKeywordHasControl},
      {"\xFF", kQZKeywordNotUTF8},
      {"Caf\xC3", kQZKeywordNotUTF8},       // cut in the middle of a character
      {"\xED\xA0\x80", kQZKeywordNotUTF8},  // a surrogate
      {"\xC0\xAF", kQZKeywordNotUTF8},      // an overlong form
      {std::string(65535, 'a'), kQZKeywordFine},
      {std::string(65536, 'a'), kQZKeywordTooLong},
  };
  for (const auto &c : cases) {
    // Starting at fine means the bad rows pass only if the call really writes the problem.
    QZKeywordProblem problem = kQZKeywordFine;
    const QZStatus status = QZKeywordCheck(c.text.c_str(), &problem);
    // The cut keeps a failure on one of the 65535-byte texts readable.
    EXPECT_EQ(problem, c.problem) << c.text.substr(0, 40);
    EXPECT_EQ(status, c.problem == kQZKeywordFine ? kQZStatusOK : kQZStatusInvalidKeyword);
  }
  // The problem pointer may be null when the caller needs just the status; the text may not.
  EXPECT_EQ(QZKeywordCheck("Beach", nullptr), kQZStatusOK);
  EXPECT_EQ(QZKeywordCheck(nullptr, nullptr), kQZStatusInvalidArgument);
}

TEST(KeywordNormalized, IsTheComposedFormAndRefusesWhatCannotBeStored) {
  char *normalized = nullptr;
  ASSERT_EQ(QZKeywordCopyNormalized(kNFD.c_str(), &normalized), kQZStatusOK);
  EXPECT_EQ(owned(normalized), kNFC);
  // U+212B becomes U+00C5, still a capital letter: normalizing composes but does not fold case,
  // unlike the key.
  ASSERT_EQ(QZKeywordCopyNormalized(kAngstromSign.c_str(), &normalized), kQZStatusOK);
  EXPECT_EQ(owned(normalized), "\xC3\x85");  // Å
  for (const char *bad : {"", "a;b", "\xFF"}) {
    // Reset for each text, so the null check below shows that a refused call hands out no string.
    char *untouched = nullptr;
    EXPECT_EQ(QZKeywordCopyNormalized(bad, &untouched), kQZStatusInvalidKeyword) << bad;
    EXPECT_EQ(untouched, nullptr);
  }
  EXPECT_EQ(QZKeywordCopyNormalized("a", nullptr), kQZStatusInvalidArgument);
}

// Tests the rule in two ways that must agree: by direct comparison, and by equality of the keys
// where both texts have one.
TEST(KeywordKey, IsOneForCanonicalAndCaseVariantsAndNoOtherText) {
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Beach", "bEACH", true},
      {"beach", "beaches", false},
      {kNFC, kNFD, true},
      {kNFC, "CAFE\xCC\x81", true},
      {kNFC, "Cafe", false},
      // Full case folding: ß is ss.
      {kSharpS, "STRASSE", true},
      {kSharpS, "strasse", true},
      {kSharpS, "Strase", false},
      // The root rules, not the Turkish ones: ı is no i, and İ folds to i
      // with a combining dot above.
      {kDotlessI, "i", false},
      {kDotlessI, "I", false},
      {kDotlessI, kDotlessI, true},
      {kDottedI, "i", false},
      {kDottedI, "i\xCC\x87", true},
      {kDottedI + "stanbul", "istanbul", false},
      {kAngstromSign, kARing, true},
      {kAngstromSign, "A", false},
      // Text that is not UTF-8 is the same only as the identical bytes.
      {"\xFF", "\xFF", true},
      {"\xFF"
       "A",
       "\xFF"
       "a",
       false},
      {"\xFF", "\xFE", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(QZKeywordsAreSame(c.a.c_str(), c.b.c_str()), c.same) << c.a << " / " << c.b;
    // Swapped arguments must give the same answer, or the result would depend on which text came
    // first.
    EXPECT_EQ(QZKeywordsAreSame(c.b.c_str(), c.a.c_str()), c.same) << c.b << " / " << c.a;
    // Both start null because the second call is skipped when the first fails; the else branch can
    // then free whichever key was made.
    char *keyA = nullptr;
    char *keyB = nullptr;
    // Text that is not UTF-8 has no key, so the \xFF rows are decided by QZKeywordsAreSame alone.
    if (QZKeywordCopyKey(c.a.c_str(), &keyA) == kQZStatusOK &&
        QZKeywordCopyKey(c.b.c_str(), &keyB) == kQZStatusOK) {
      EXPECT_EQ(owned(keyA) == owned(keyB), c.same) << c.a << " / " << c.b;
    } else {
      QZFree(keyA);
      QZFree(keyB);
    }
  }
}

// Shows the key's actual bytes: case is folded and the result composed, so kNFD gives "caf" and
// the two bytes of é. Empty text has an empty key, although QZKeywordCopyNormalized refuses it.
TEST(KeywordKey, IsTheFoldedComposedText) {
  const struct {
    std::string text, key;
  } cases[] = {
      {"Summer 2024", "summer 2024"},
      {kSharpS, "strasse"},
      {kNFD, "caf\xC3\xA9"},
      {kAngstromSign, kARing},
      {"", ""},
  };
  for (const auto &c : cases) {
    char *key = nullptr;
    ASSERT_EQ(QZKeywordCopyKey(c.text.c_str(), &key), kQZStatusOK) << c.text;
    EXPECT_EQ(owned(key), c.key);
  }
  char *key = nullptr;
  EXPECT_EQ(QZKeywordCopyKey("\xFF", &key), kQZStatusInvalidKeyword);
  // The pointer was null before the call and must stay so on failure.
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(QZKeywordCopyKey(nullptr, &key), kQZStatusInvalidArgument);
}

// Pieces between separators become keywords and empty ones are dropped: "a;;b;" gives a and b, and
// ";" gives none. The last keyword needs no separator after it.
TEST(KeywordValueSplit, GivesTheKeywordsOfAStoredValue) {
  const struct {
    std::string value;
    size_t length;  // of value that is read
    std::vector<std::string> keywords;
  } cases[] = {
      {"Beach;Sun;", 10, {"Beach", "Sun"}},
      {"Beach", 5, {"Beach"}},
      {"", 0, {}},
      {";", 1, {}},
      {"a;;b;", 5, {"a", "b"}},
      {"a;bXYZ", 3, {"a", "b"}},              // not terminated: length bytes only
      {kNFD + ";", kNFD.size() + 1, {kNFD}},  // as stored, not normalized
  };
  for (const auto &c : cases) {
    QZStringList list{};
    ASSERT_EQ(QZKeywordValueSplit(c.value.data(), c.length, &list), kQZStatusOK) << c.value;
    std::vector<std::string> got;
    for (size_t i = 0; i < list.count; ++i) {
      got.emplace_back(list.strings[i]);
    }
    EXPECT_EQ(got, c.keywords) << c.value;
    // Releasing also clears the struct, so it holds no pointer to freed strings.
    QZStringListRelease(&list);
    EXPECT_EQ(list.count, 0U);
    EXPECT_EQ(list.strings, nullptr);
  }
  QZStringList list{};
  // A null value with a length above zero is an argument error, not an empty value.
  EXPECT_EQ(QZKeywordValueSplit(nullptr, 3, &list), kQZStatusInvalidArgument);
  EXPECT_EQ(QZKeywordValueSplit("a;", 2, nullptr), kQZStatusInvalidArgument);
}

}  // namespace

// Strings: UTF-8 in and out, case-insensitive comparison and search, lower
// case, formats and splitting.
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseProbe.h"
#include "TestSupport.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFRef.h"

namespace {

using qz::adopt;
using qz::makeString;
using qz::toUTF8;

// Builds strings from known UTF-8 bytes or UTF-16 units and compares what comes back, mostly
// through tables of cases walked by one loop. Text goes in through fromBytes, which passes an
// explicit length so that embedded NULs survive, and which hands its caller a reference to release
// or null for bad input. It comes back as units through unitsOf or as UTF-8 through toUTF8.
// Results of create calls usually go straight into adopt, so they are released at the end of scope
// even when an ASSERT leaves a test early. One test runs this same binary again as a child process
// to vary its environment.
CFStringRef fromBytes(const std::string &bytes) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()),
                                 static_cast<CFIndex>(bytes.size()), kCFStringEncodingUTF8, false);
}

// Sizes the vector from the string's length first, because CFStringGetCharacters fills a buffer
// the caller provides. The length counts UTF-16 units, so a character outside the BMP takes two
// entries.
std::vector<UniChar> unitsOf(CFStringRef str) {
  std::vector<UniChar> units(static_cast<size_t>(CFStringGetLength(str)));
  CFStringGetCharacters(str, CFRangeMake(0, CFStringGetLength(str)), units.data());
  return units;
}

// The name is there only to label a failure. The bytes are built from plain C literals, which end
// at the first NUL, so a case with an embedded NUL would need an explicit length, as in the
// round-trip table.
struct IllFormed {
  const char *name;
  std::string bytes;
};

TEST(CFStringUTF8, IllFormedInputMakesNoString) {
  // Each row breaks one rule of UTF-8. C0 AF carries the bits of 0x2F, which fits in one byte, so
  // two bytes are overlong; ED A0 80 decodes to the surrogate U+D800; F4 90 80 80 decodes to
  // 0x110000, one past the last code point. Some rows put good text before or after the bad bytes,
  // so a decoder that stops early and keeps the good part fails too.
  const IllFormed cases[] = {
      {"overlong slash", "a\xC0\xAF"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"encoded high surrogate", "\xED\xA0\x80"},
      {"encoded low surrogate", "x\xED\xBF\xBFy"},
      {"truncated two-byte", "ab\xC3"},
      {"truncated four-byte", "\xF0\x9F\x98"},
      {"lone continuation", "\x80"},
      {"byte FF", "ok\xFF"},
      {"byte FE", "\xFE"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
  };
  for (const auto &c : cases) {
    CFStringRef made = fromBytes(c.bytes);
    EXPECT_EQ(made, nullptr) << c.name;
    if (made != nullptr) {
      CFRelease(made);
    }
    // The C string entry point must refuse the same rows. Passing c_str() loses nothing here,
    // since none of the cases holds a zero byte; even the overlong NUL is written as C0 80.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, c.bytes.c_str(), kCFStringEncodingUTF8), nullptr)
        << c.name;
  }
  EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
  // ASCII refuses anything above 0x7F.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "caf\xC3\xA9", kCFStringEncodingASCII), nullptr);
}

TEST(CFStringUTF8, RoundTripsKeepEveryUnit) {
  // The split literals matter: a hex escape takes every hex digit that follows, so "\x9Fe" would
  // be read as one escape instead of a byte and the letter e. The NUL case needs its explicit
  // length of 8 for a similar reason, as a bare literal would stop after "with".
  const std::string cases[] = {
      "",
      "plain",
      "Stra\xC3\x9F" "e",                      // two-byte
      "\xE2\x82\xAC 10",                       // three-byte
      "\xF0\x9F\x93\xB7 photo",                // U+1F4F7, a surrogate pair
      std::string("with\0nul", 8),             // an embedded NUL is text like any other
      "\xEF\xBF\xBF",                          // U+FFFF, a noncharacter, still well-formed
  };
  for (const auto &text : cases) {
    auto str = adopt(fromBytes(text));
    ASSERT_TRUE(str) << text;
    std::string back;
    // The maximum size leaves out the terminator, hence the extra byte. It is an upper bound, so
    // the buffer may be longer than the text, and the comparison below therefore reads it as a C
    // string.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(str.get()),
                                                           kCFStringEncodingUTF8) + 1;
    back.resize(static_cast<size_t>(size));
    ASSERT_TRUE(CFStringGetCString(str.get(), back.data(), size, kCFStringEncodingUTF8));
    // A C string ends at its first NUL, so the case with an embedded one cannot be compared this
    // way; the trip through the units below covers it.
    if (text.find('\0') == std::string::npos) {
      EXPECT_EQ(std::string(back.c_str()), text);
    }
    // Through the units and back.
    const std::vector<UniChar> units = unitsOf(str.get());
    auto again = adopt(CFStringCreateWithCharacters(nullptr, units.data(),
                                                    static_cast<CFIndex>(units.size())));
    EXPECT_TRUE(CFEqual(str.get(), again.get()));
  }
  // U+1F4F7 less 0x10000 is 0xF4F7. Its upper ten bits are 0x3D, giving 0xD83D, and its lower ten
  // bits are 0xF7, giving 0xDCF7.
  auto pair = adopt(fromBytes("\xF0\x9F\x93\xB7"));
  ASSERT_EQ(CFStringGetLength(pair.get()), 2);
  EXPECT_EQ(CFStringGetCharacterAtIndex(pair.get(), 0), 0xD83D);
  EXPECT_EQ(CFStringGetCharacterAtIndex(pair.get(), 1), 0xDCF7);
  auto nul = adopt(fromBytes(std::string("a\0b", 3)));
  EXPECT_EQ(CFStringGetLength(nul.get()), 3);
  EXPECT_EQ(CFStringGetCharacterAtIndex(nul.get(), 1), 0);
}

TEST(CFStringUTF8, CStringFailsWhenTheBufferIsTooSmall) {
  // The buffer size given to CFStringGetCString includes the terminator, so these 5 bytes need 6.
  // The pure ASCII string below checks the same boundary with 4 and 5.
  auto str = makeString("caf\xC3\xA9");  // 5 bytes of UTF-8
  char buffer[8];
  EXPECT_FALSE(CFStringGetCString(str.get(), buffer, 5, kCFStringEncodingUTF8))
      << "no room for the terminator";
  EXPECT_TRUE(CFStringGetCString(str.get(), buffer, 6, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "caf\xC3\xA9");
  auto ascii = makeString("abcd");
  EXPECT_FALSE(CFStringGetCString(ascii.get(), buffer, 4, kCFStringEncodingUTF8));
  EXPECT_TRUE(CFStringGetCString(ascii.get(), buffer, 5, kCFStringEncodingUTF8));
  // Eight bytes are plenty of room, so this failure can come only from the é, which ASCII cannot
  // express.
  EXPECT_FALSE(CFStringGetCString(str.get(), buffer, 8, kCFStringEncodingASCII));
  // An unpaired surrogate has no UTF-8 form.
  const UniChar lone[] = {'a', 0xD800, 'b'};
  // Creating a string from units accepts an unpaired surrogate; the failure shows only when the
  // string has to be encoded.
  auto broken = adopt(CFStringCreateWithCharacters(nullptr, lone, 3));
  EXPECT_FALSE(CFStringGetCString(broken.get(), buffer, 8, kCFStringEncodingUTF8));
  // Starts as true so that only the call can make it false. The flag is needed because an empty
  // result alone looks the same as the text of an empty string.
  bool ok = true;
  EXPECT_EQ(toUTF8(broken.get(), &ok), "");
  EXPECT_FALSE(ok);
}

// The expected value is for a against b. The loop negates it for b against a, so one row covers
// both orders.
struct CaseCompare {
  const char *a;
  const char *b;
  CFComparisonResult expected;
};

TEST(CFStringCase, CaseInsensitiveCompareUsesFullFolding) {
  const CaseCompare cases[] = {
      {"Beach", "bEACH", kCFCompareEqualTo},
      {"stra\xC3\x9F" "e", "STRASSE", kCFCompareEqualTo},  // ß folds to ss
      {"\xE1\xBA\x9E", "\xC3\x9F", kCFCompareEqualTo},       // ẞ and ß
      {"\xE1\xBA\x9E", "ss", kCFCompareEqualTo},
      {"\xCE\xA3", "\xCF\x82", kCFCompareEqualTo},           // Σ and final ς
      {"\xCF\x83", "\xCF\x82", kCFCompareEqualTo},           // σ and ς
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", kCFCompareEqualTo},
      {"\xC4\xB0", "i\xCC\x87", kCFCompareEqualTo},          // İ folds to i + combining dot
      {"\xC4\xB0", "i", kCFCompareGreaterThan},              // but not to a bare i
      {"I", "\xC4\xB1", kCFCompareLessThan},                 // nor is I the dotless ı
      {"apple", "Banana", kCFCompareLessThan},
      {"b", "A", kCFCompareGreaterThan},
      {"abc", "ABCD", kCFCompareLessThan},
      {"", "", kCFCompareEqualTo},
      {"", "a", kCFCompareLessThan},
      {"\xC3\xA9", "z", kCFCompareGreaterThan},              // é after z: by units, not a collation
  };
  for (const auto &c : cases) {
    auto a = makeString(c.a);
    auto b = makeString(c.b);
    EXPECT_EQ(CFStringCompare(a.get(), b.get(), kCFCompareCaseInsensitive), c.expected)
        << c.a << " vs " << c.b;
    // The reverse comparison has the opposite sign (the library answers a
    // difference, not -1/0/1).
    EXPECT_EQ(CFStringCompare(b.get(), a.get(), kCFCompareCaseInsensitive), -c.expected)
        << c.b << " vs " << c.a;
  }
  // Compared by units, B is 0x42 and b is 0x62, so the upper-case word comes first.
  auto upper = makeString("BEACH");
  auto lower = makeString("beach");
  EXPECT_EQ(CFStringCompare(upper.get(), lower.get(), 0), kCFCompareLessThan)
      << "without the option, units decide";
  EXPECT_EQ(CFStringCompare(lower.get(), lower.get(), 0), kCFCompareEqualTo);
}

// Location and length count units of the searched text, not of the wanted string, so that the
// range can be used directly to cut or replace. A miss is kCFNotFound with length 0.
struct CaseFind {
  const char *text;
  const char *wanted;
  CFIndex location;
  CFIndex length;
};

TEST(CFStringCase, CaseInsensitiveFindReportsTheRangeInTheSearchedString) {
  // In "GROSSE Straße" the first word and the space take 7 units, and the 7 units of "strasse"
  // match only 6 in the text. "SS" may match the whole ß, but "s" finds nothing in "Maße", since a
  // match may not end inside a folded unit. The emoji counts as two units, which puts "PHOTO" at
  // 3. An empty wanted string is not found.
  const CaseFind cases[] = {
      {"Summer <QZKeywords>a;b</QZKeywords>", "<qzkeywords>", 7, 12},
      {"GROSSE Stra\xC3\x9F" "e", "strasse", 7, 6},   // ß is one unit of the text
      {"Stra\xC3\x9F" "e", "SS", 4, 1},
      {"xx\xE1\xBA\x9E", "\xC3\x9F", 2, 1},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", 0, 8},  // İ matched as i + dot
      {"\xF0\x9F\x93\xB7 PHOTO", "photo", 3, 5},      // after a surrogate pair
      {"ODYSSEY", "\xCF\x82", kCFNotFound, 0},
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82", 0, 2},
      {"Ma\xC3\x9F" "e", "s", kCFNotFound, 0},          // never half of ß
      {"abc", "", kCFNotFound, 0},
      {"", "a", kCFNotFound, 0},
      {"abc", "abcd", kCFNotFound, 0},
  };
  for (const auto &c : cases) {
    auto text = makeString(c.text);
    auto wanted = makeString(c.wanted);
    const CFRange found = CFStringFind(text.get(), wanted.get(), kCFCompareCaseInsensitive);
    EXPECT_EQ(found.location, c.location) << c.text << " / " << c.wanted;
    EXPECT_EQ(found.length, c.length) << c.text << " / " << c.wanted;
  }
}

TEST(CFStringCase, FindWithoutTheOptionMatchesUnitsAndHonoursDirection) {
  auto text = makeString("a;b;a;b");
  auto wanted = makeString("a;");
  CFRange found = CFStringFind(text.get(), wanted.get(), 0);
  EXPECT_EQ(found.location, 0);
  EXPECT_EQ(found.length, 2);
  // Searching backwards gives the last match, at 4, while its location is still counted from the
  // start of the text.
  found = CFStringFind(text.get(), wanted.get(), kCFCompareBackwards);
  EXPECT_EQ(found.location, 4);
  auto upper = makeString("A;");
  EXPECT_EQ(CFStringFind(text.get(), upper.get(), 0).location, kCFNotFound);
  auto tail = makeString(";b");
  // Anchored alone allows a match only at the start, where the text has "a;". With backwards added
  // the match must end at the end of the text, so the two units of ";b" in a text of 7 lie at 5.
  EXPECT_EQ(CFStringFind(text.get(), tail.get(), kCFCompareAnchored).location, kCFNotFound);
  EXPECT_EQ(CFStringFind(text.get(), tail.get(), kCFCompareAnchored | kCFCompareBackwards).location,
            5);
  EXPECT_TRUE(CFStringHasPrefix(text.get(), wanted.get()));
  EXPECT_TRUE(CFStringHasSuffix(text.get(), tail.get()));
  EXPECT_FALSE(CFStringHasSuffix(text.get(), wanted.get()));
}

TEST(CFStringCase, LowercaseMayGrowAndUsesTheRootRules) {
  // The Greek row depends on context: the two sigmas inside the word become σ, and the one that
  // ends it becomes ς. Lowering unit by unit, without looking at the neighbours, would fail there.
  struct {
    const char *text;
    const char *lowered;
  } const cases[] = {
      {"Beach HOUSE", "beach house"},
      {"\xC4\xB0" "STANBUL", "i\xCC\x87stanbul"},  // İ becomes two units
      {"DIYARBAKIR", "diyarbakir"},                // I is i, not Turkish ı
      {"\xCE\x9F\xCE\x94\xCE\xA5\xCE\xA3\xCE\xA3\xCE\x95\xCE\xA5\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xB5\xCF\x85\xCF\x82"},  // final sigma
      {"\xE1\xBA\x9E", "\xC3\x9F"},
      {"", ""},
  };
  for (const auto &c : cases) {
    // A maximum length of 0 means no limit, which the rows that grow rely on. CFStringLowercase
    // changes the string in place, so it needs a mutable copy.
    auto str = adopt(CFStringCreateMutableCopy(nullptr, 0, makeString(c.text).get()));
    CFStringLowercase(str.get(), nullptr);
    EXPECT_EQ(toUTF8(str.get()), c.lowered) << c.text;
  }
  // Each of the three İ at the end becomes two units, so the length goes from 303 to 306. The long
  // run before them makes the string grow well past the sizes in the table.
  auto many = adopt(CFStringCreateMutableCopy(nullptr, 0, makeString(std::string(300, 'x') +
                                                                     "\xC4\xB0\xC4\xB0\xC4\xB0")
                                                              .get()));
  CFStringLowercase(many.get(), nullptr);
  EXPECT_EQ(CFStringGetLength(many.get()), 306);
}

TEST(CFStringCase, CaseRulesIgnoreTheEnvironment) {
  char self[PATH_MAX] = {};
  // readlink does not terminate what it writes, so the buffer is zeroed beforehand and one byte is
  // held back.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string here = qz::test::caseProbeReport();
  for (const char *language : {"tr_TR.UTF-8", "az_AZ.UTF-8", "lt_LT.UTF-8"}) {
    const auto run = qz::test::runCommand({self}, {{"QZ_CASE_PROBE", "1"},
                                                   {"LANG", language},
                                                   {"LC_ALL", language},
                                                   {"LC_MESSAGES", language},
                                                   {"LANGUAGE", language}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, here) << "results changed under " << language;
  }
}

TEST(CFStringMutable, ReplaceAppendAndDelete) {
  auto str = adopt(CFStringCreateMutableCopy(nullptr, 0, CFSTR("beach;sun;sea")));
  CFStringReplace(str.get(), CFRangeMake(5, 4), CFSTR(""));  // delete ";sun"
  EXPECT_EQ(toUTF8(str.get()), "beach;sea");
  CFStringReplace(str.get(), CFRangeMake(0, 5), CFSTR("shore"));
  CFStringAppend(str.get(), CFSTR(";"));
  const UniChar tail[] = {0xD83D, 0xDCF7};
  CFStringAppendCharacters(str.get(), tail, 2);
  EXPECT_EQ(toUTF8(str.get()), "shore;sea;\xF0\x9F\x93\xB7");
  // Appending a string to itself must read the old text correctly while the same string grows. The
  // length is 12 at this point, 10 units of "shore;sea;" plus the surrogate pair, so it doubles to
  // 24.
  CFStringAppend(str.get(), str.get());
  EXPECT_EQ(CFStringGetLength(str.get()), 24);
  // Out-of-range edits change nothing.
  CFStringReplace(str.get(), CFRangeMake(20, 10), CFSTR("x"));
  EXPECT_EQ(CFStringGetLength(str.get()), 24);
  // A copy of a mutable string does not follow later changes.
  auto snapshot = adopt(CFStringCreateCopy(nullptr, str.get()));
  CFStringAppend(str.get(), CFSTR("!"));
  EXPECT_EQ(CFStringGetLength(snapshot.get()), 24);
  auto sub = adopt(CFStringCreateWithSubstring(nullptr, snapshot.get(), CFRangeMake(6, 3)));
  EXPECT_EQ(toUTF8(sub.get()), "sea");
  // The range ends at 25, one past the 24 units. A substring outside the text gives null instead
  // of a shortened piece.
  EXPECT_EQ(CFStringCreateWithSubstring(nullptr, snapshot.get(), CFRangeMake(20, 5)), nullptr);
  EXPECT_EQ(CFStringCreateWithSubstring(nullptr, snapshot.get(), CFRangeMake(-1, 1)), nullptr);
}

TEST(CFStringFormat, ObjectsAndPercentSigns) {
  auto keyword = makeString("Beach");
  auto other = makeString("Sun");
  // Every string is created while the table is initialised, and made holds the reference that its
  // create call returned. The loop below adopts it, which is what releases it.
  struct {
    CFStringRef made;
    const char *expected;
  } const cases[] = {
      {CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@;"), keyword.get()), "Beach;"},
      {CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@%@;"), keyword.get(), other.get()),
       "BeachSun;"},
      {CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@%@"), keyword.get(), other.get()),
       "BeachSun"},
      {CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@\r%@"), keyword.get(), other.get()),
       "Beach\rSun"},
      {CFStringCreateWithFormat(nullptr, nullptr, CFSTR("100%% %@"), keyword.get()), "100% Beach"},
      {CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@"), nullptr), "(null)"},
      {CFStringCreateWithFormat(nullptr, nullptr, CFSTR("no conversions")), "no conversions"},
  };
  for (const auto &c : cases) {
    auto made = adopt(c.made);
    ASSERT_TRUE(made) << c.expected;
    EXPECT_EQ(toUTF8(made.get()), c.expected);
  }
}

TEST(CFStringFormat, ArgumentTextIsNeverReadAsAFormat) {
  // The argument is full of conversions to show that inserted text is not scanned again. If it
  // were, its "%d" would use up the 7 meant for the real one, and "%n" would treat some argument
  // as a pointer to write through.
  auto hostile = makeString("%d %@ %s %n %%");
  auto made = adopt(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("[%@] %d"), hostile.get(), 7));
  ASSERT_TRUE(made);
  EXPECT_EQ(toUTF8(made.get()), "[%d %@ %s %n %%] 7");
  made = adopt(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%s|%@"), "%@ %d", hostile.get()));
  ASSERT_TRUE(made);
  EXPECT_EQ(toUTF8(made.get()), "%@ %d|%d %@ %s %n %%");
}

TEST(CFStringFormat, PrintfConversions) {
  const int32_t minus42 = -42;
  auto number = adopt(CFNumberCreate(nullptr, kCFNumberSInt32Type, &minus42));
  // Variadic arguments carry no type, so each conversion must read exactly the size that was
  // passed; one wrong length modifier could spoil every value after it. Of the padded ones, 11 in
  // "%5d" gets three spaces before it, 2 in "%-3d" gets two after it, and 3.14159 in "%05.1f" is
  // rounded to 3.1 and filled with zeros to five places.
  auto made = adopt(CFStringCreateWithFormat(
      nullptr, nullptr, CFSTR("%d %i %u %x %X %c %s %ld %lu %lld %llu %zu %5d|%-3d| %05.1f %g %@"),
      -3, 4, 5U, 255U, 255U, 'q', "caf\xC3\xA9", -6L, 7UL, -8LL, 9ULL, size_t{10}, 11, 2, 3.14159,
      0.5, number.get()));
  ASSERT_TRUE(made);
  EXPECT_EQ(toUTF8(made.get()),
            "-3 4 5 ff FF q caf\xC3\xA9 -6 7 -8 9 10    11|2  | 003.1 0.5 -42");
  int marker = 0;
  // The address differs from run to run, so only its prefix can be checked.
  made = adopt(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%p"), static_cast<void *>(&marker)));
  ASSERT_TRUE(made);
  EXPECT_EQ(toUTF8(made.get()).substr(0, 2), "0x");
}

TEST(CFStringFormat, RefusesWhatItCannotFormat) {
  EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, nullptr), nullptr);
  // One conversion that is unknown or cut short makes the whole call give null, not a partly
  // formatted string. The same holds for a "%s" argument that is not well-formed UTF-8.
  EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%y"), 1), nullptr);
  EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("trailing %")), nullptr);
  EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%s"), "bad \xC0\xAF"), nullptr);
}

struct Split {
  const char *text;
  std::vector<std::string> pieces;
};

TEST(CFStringSplit, KeepsEveryPieceIncludingTheEmptyLastOne) {
  // There is one piece more than there are separators, so ";;x" gives three and empty text gives a
  // single empty piece. Code that takes such a list apart must expect the empty last piece after a
  // final ";".
  const Split cases[] = {
      {"a;b;", {"a", "b", ""}},
      {"a;b", {"a", "b"}},
      {"", {""}},
      {";", {"", ""}},
      {";;x", {"", "", "x"}},
      {"single", {"single"}},
      {"\xF0\x9F\x93\xB7;\xC3\x9F;", {"\xF0\x9F\x93\xB7", "\xC3\x9F", ""}},
  };
  for (const auto &c : cases) {
    auto pieces = adopt(CFStringCreateArrayBySeparatingStrings(nullptr, makeString(c.text).get(),
                                                               CFSTR(";")));
    ASSERT_TRUE(pieces);
    std::vector<std::string> got;
    for (CFIndex i = 0; i < CFArrayGetCount(pieces.get()); ++i) {
      // The array keeps ownership of the value it returns, so it is not adopted here; toUTF8
      // copies the text out.
      got.push_back(toUTF8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(pieces.get(), i))));
    }
    EXPECT_EQ(got, c.pieces) << c.text;
  }
  auto multi = adopt(CFStringCreateArrayBySeparatingStrings(nullptr, CFSTR("a, b, c"), CFSTR(", ")));
  EXPECT_EQ(CFArrayGetCount(multi.get()), 3);
}

TEST(CFStringEquality, EqualityAndHashFollowTheUnits) {
  auto a = makeString("Beach");
  // One string is mutable and the other is not, yet they must be equal and hash alike, as hashed
  // collections require of equal keys.
  auto b = adopt(CFStringCreateMutableCopy(nullptr, 0, CFSTR("Beach")));
  auto c = makeString("beach");
  EXPECT_TRUE(CFEqual(a.get(), b.get()));
  EXPECT_EQ(CFHash(a.get()), CFHash(b.get()));
  EXPECT_FALSE(CFEqual(a.get(), c.get()));
  EXPECT_TRUE(CFEqual(a.get(), CFSTR("Beach")));
  // A changed mutable string hashes as its new text (an immutable string's
  // hash is worked out once).
  EXPECT_EQ(CFHash(a.get()), CFHash(a.get()));
  // The hash of b was already asked for above, so a value kept from then would show up here as
  // stale.
  CFStringAppend(b.get(), CFSTR("es"));
  EXPECT_EQ(CFHash(b.get()), CFHash(makeString("Beaches").get()));
  EXPECT_NE(CFHash(b.get()), CFHash(a.get()));
  EXPECT_EQ(CFGetTypeID(a.get()), CFStringGetTypeID());
  EXPECT_EQ(CFGetTypeID(b.get()), CFStringGetTypeID());
  auto description = adopt(CFCopyDescription(a.get()));
  EXPECT_TRUE(CFEqual(description.get(), a.get()));
}

}  // namespace

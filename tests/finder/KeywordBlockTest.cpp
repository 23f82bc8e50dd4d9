// The keyword block in a comment: presence, extraction, the reported ranges.
#include <cctype>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "corefoundation/CFRef.h"
#include "finder_comments/FinderComments.h"

namespace {

using qz::CFRef;

struct BlockCase {
  const char *name;
  std::string comment;                // UTF-8
  // True needs just both markers, in either order, so it can go with a nullopt block.
  bool contains;                      // FinderCommentsContainsQZKeywords
  std::optional<std::string> block;   // nullopt: no string
  CFIndex openingLocation = -1;       // checked when both markers are there
  CFIndex closingLocation = -1;
};

// Googletest finds this by argument-dependent lookup and prints the row's name rather than its
// bytes.
void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

// Locations count UTF-16 units, as CFString does: the opening marker has 12, so "Beach;Sea;" with
// its 10 puts the closing marker at 22. In the row starting with "Fête" and a line end the opening
// is at 5, where UTF-8 bytes would give 6, and the closing at 5 + 12 + 10 = 27.
const BlockCase kBlockCases[] = {
    {"plain block", "<QZKeywords>Beach;Sea;</QZKeywords>", true, "Beach;Sea;", 0, 22},
    {"text around the block", "Holiday\r<QZKeywords>Beach;</QZKeywords>\rmore", true, "Beach;",
     8, 26},
    {"mixed case markers", "x<qzKEYWORDS>a</QzKeYwOrDs>", true, "a", 1, 14},
    {"upper case markers", "<QZKEYWORDS>A B</QZKEYWORDS>", true, "A B", 0, 15},
    {"empty block", "<QZKeywords></QZKeywords>", true, "", 0, 12},
    {"line ends and spaces kept", "<QZKeywords> a\r\nb \n</QZKeywords>", true, " a\r\nb \n", 0,
     19},
    {"several blocks: the first opening to the first closing",
     "<QZKeywords>a</QZKeywords><QZKeywords>b</QZKeywords>", true, "a", 0, 13},
    {"an opening marker inside the block is kept",
     "<QZKeywords>a<QZKeywords>b</QZKeywords>", true, "a<QZKeywords>b", 0, 26},
    {"non-ASCII text in and before the block", "Fête\r<QZKeywords>Été;Ωμέγα;</QZKeywords>",
     true, "Été;Ωμέγα;", 5, 27},
    {"only the opening marker", "<QZKeywords>Beach;", false, std::nullopt},
    {"only the closing marker", "Beach;</QZKeywords>", false, std::nullopt},
    {"no markers", "just a comment", false, std::nullopt},
    {"empty comment", "", false, std::nullopt},
    {"markers broken by a space", "< QZKeywords>a</QZKeywords >", false, std::nullopt},
    // The closing marker first: both markers are there, so both ranges are
    // reported, but no text lies between them in order, so there is no block.
    {"closing before opening", "</QZKeywords>a<QZKeywords>", true, std::nullopt, 14, 0},
    {"closing before opening, text after", "x</QZKeywords><QZKeywords>y</QZKeywords>", true,
     std::nullopt, 14, 1},
};

class FinderKeywordBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(FinderKeywordBlock, FindsTheTextBetweenTheFirstMarkers) {
  const BlockCase &c = GetParam();
  CFRef<CFStringRef> comment = qz::makeString(c.comment);
  ASSERT_TRUE(comment);

  EXPECT_EQ(FinderCommentsContainsQZKeywords(comment.get()), c.contains ? TRUE : FALSE);

  // A location no search can yield: finding it again after the call shows that the ranges were not
  // written.
  const CFRange untouched = CFRangeMake(-77, -77);
  CFRange opening = untouched;
  CFRange closing = untouched;
  CFRef<CFStringRef> block =
      qz::adopt(GetQZKeywordsFromFinderComments(comment.get(), &opening, &closing));
  if (c.contains) {
    EXPECT_EQ(opening.location, c.openingLocation);
    // The lengths are those of the two markers, whose spelling varies only in case.
    EXPECT_EQ(opening.length, 12);
    EXPECT_EQ(closing.location, c.closingLocation);
    EXPECT_EQ(closing.length, 13);
  } else {
    EXPECT_EQ(opening.location, untouched.location);
    EXPECT_EQ(opening.length, untouched.length);
    EXPECT_EQ(closing.location, untouched.location);
    EXPECT_EQ(closing.length, untouched.length);
  }
  if (!c.block) {
    EXPECT_FALSE(block) << "got block \"" << qz::toUTF8(block.get()) << "\"";
    // With the closing marker first there is no span to cut out: for locations 14 and 0 the length
    // below would be 0 + 13 - 14 = -1.
    return;
  }
  ASSERT_TRUE(block);
  EXPECT_EQ(qz::toUTF8(block.get()), *c.block);
  // The ranges locate the whole block, markers included.
  CFRef<CFStringRef> whole = qz::adopt(CFStringCreateWithSubstring(
      nullptr, comment.get(),
      CFRangeMake(opening.location, closing.location + closing.length - opening.location)));
  ASSERT_TRUE(whole);
  CFRef<CFStringRef> expected = qz::makeString("<QZKeywords>" + *c.block + "</QZKeywords>");
  // The expected text spells the markers one way while a row may use another case, so case is
  // ignored here; the block's own case was compared exactly above.
  EXPECT_EQ(CFStringCompare(whole.get(), expected.get(), kCFCompareCaseInsensitive),
            kCFCompareEqualTo)
      << qz::toUTF8(whole.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, FinderKeywordBlock, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase> &row) {
                           // Googletest accepts only letters, digits and underscores in a
                           // parameter name, and each must be unique: "plain block" becomes
                           // "plain_block".
                           std::string name;
                           for (const char ch : std::string(row.param.name)) {
                             // isalnum is undefined for negative values, which a plain char above
                             // 127 can be.
                             name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
                           }
                           return name;
                         });

// One missing argument is enough for a null result, and the range that was passed has to keep its
// 5.
TEST(FinderKeywordBlockArguments, AbsentArgumentsGiveNoBlock) {
  CFRef<CFStringRef> comment = qz::makeString("<QZKeywords>a</QZKeywords>");
  CFRange opening = CFRangeMake(5, 5);
  EXPECT_EQ(FinderCommentsContainsQZKeywords(nullptr), FALSE);
  EXPECT_EQ(GetQZKeywordsFromFinderComments(nullptr, &opening, &opening), nullptr);
  EXPECT_EQ(GetQZKeywordsFromFinderComments(comment.get(), nullptr, &opening), nullptr);
  EXPECT_EQ(GetQZKeywordsFromFinderComments(comment.get(), &opening, nullptr), nullptr);
  EXPECT_EQ(opening.location, 5);
}

// Each result is adopted on its own, so the function must hand over one reference per call; a
// shared string returned without a retain would be released twice.
TEST(FinderKeywordBlockOwnership, EachExtractionIsANewString) {
  CFRef<CFStringRef> comment = qz::makeString("<QZKeywords>a</QZKeywords>");
  CFRange opening{};
  CFRange closing{};
  CFRef<CFStringRef> first =
      qz::adopt(GetQZKeywordsFromFinderComments(comment.get(), &opening, &closing));
  CFRef<CFStringRef> second =
      qz::adopt(GetQZKeywordsFromFinderComments(comment.get(), &opening, &closing));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Dropping the source first means that a block that merely pointed into the comment's storage
  // would be read after its release.
  comment.reset();
  // Both outlive the comment and are released once each (ASan checks).
  EXPECT_EQ(qz::toUTF8(first.get()), "a");
  EXPECT_EQ(qz::toUTF8(second.get()), "a");
}

}  // namespace

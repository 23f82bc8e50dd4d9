// Appending to a comment through the real qz-finder: the carriage-return
// join rule, and what the exchange answers.
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "FinderTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace qz::finder::test;
using qz::CFRef;

struct JoinCase {
  const char *name;
  std::string existing;
  std::string addition;
  std::string expected;
};

void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

const JoinCase kJoinCases[] = {
    {"empty_comment_takes_the_addition_alone", "", "Beach", "Beach"},
    {"comment_ending_in_cr_is_joined_directly", "Holiday\r", "Beach", "Holiday\rBeach"},
    {"comment_ending_in_lf_gets_a_cr", "Holiday\n", "Beach", "Holiday\n\rBeach"},
    {"comment_ending_in_crlf_gets_a_cr", "Holiday\r\n", "Beach", "Holiday\r\n\rBeach"},
    {"other_last_character_gets_a_cr", "Holiday", "Beach", "Holiday\rBeach"},
    {"empty_addition_leaves_one_cr", "Holiday", "", "Holiday\r"},
    {"empty_addition_after_cr_changes_nothing", "Holiday\r", "", "Holiday\r"},
    {"addition_is_joined_unchanged", "a", "\r<QZKeywords>Sea;</QZKeywords>\n",
     "a\r\r<QZKeywords>Sea;</QZKeywords>\n"},
    {"a_second_block_is_not_cleaned", "<QZKeywords>a;</QZKeywords>", "<QZKeywords>b;</QZKeywords>",
     "<QZKeywords>a;</QZKeywords>\r<QZKeywords>b;</QZKeywords>"},
    {"percent_signs_are_text", "100% sure", "%@ %d", "100% sure\r%@ %d"},
    {"non_ascii_text", "Fête", "東京 😀", "Fête\r東京 😀"},
};

class FinderAppend : public ::testing::TestWithParam<JoinCase> {
protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    QZ_REQUIRE_USER_XATTRS(dir_.path());
  }
  qz::test::PrivateSessionBus bus_;
  qz::test::TempDir dir_{"finder"};
};

TEST_P(FinderAppend, JoinsWithOneCarriageReturnWhereNeeded) {
  const JoinCase &c = GetParam();
  const std::string path = dir_.makeFile("photo.jpg", "x");
  // What the service holds is replaced by the caller's text plus the
  // addition: the stored comment is not read back first.
  qz::test::setRawXattr(path, kCommentXattr, "stale text the caller did not pass");
  CFRef<CFStringRef> existing = qz::makeString(c.existing);
  CFRef<CFStringRef> addition = qz::makeString(c.addition);
  ASSERT_EQ(AppendToFinderComments(refFor(path), existing.get(), addition.get()), noErr);
  EXPECT_EQ(qz::test::rawXattr(path, kCommentXattr).value_or("<none>"), c.expected);

  // The block functions then see the first block of the joined comment.
  const CommentResult got = getComment(refFor(path));
  ASSERT_EQ(got.err, noErr);
  EXPECT_EQ(got.comment.value_or("<none>"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FinderAppend, ::testing::ValuesIn(kJoinCases),
                         [](const auto &row) { return std::string(row.param.name); });

class FinderAppendFailure : public FinderAppend {};

TEST_F(FinderAppendFailure, WaitsForTheServiceAndCarriesItsError) {
  const std::string target = dir_.makeFile("target", "x");
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  CFRef<CFStringRef> text = qz::makeString("x");
  // The service refuses a link (its attribute cannot be written); the
  // append waits for that answer rather than sending blindly.
  EXPECT_EQ(AppendToFinderComments(refFor(link), text.get(), text.get()), -5000);
  EXPECT_FALSE(qz::test::rawXattr(target, kCommentXattr));
  // Missing strings are refused before anything is sent.
  EXPECT_EQ(AppendToFinderComments(refFor(target), nullptr, text.get()), paramErr);
  EXPECT_EQ(AppendToFinderComments(refFor(target), text.get(), nullptr), paramErr);
  EXPECT_FALSE(qz::test::rawXattr(target, kCommentXattr));
}

}  // namespace

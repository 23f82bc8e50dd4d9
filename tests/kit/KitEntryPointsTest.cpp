// The kit entry points over the keyword attribute: favourites and the
// keyword test, against real extended attributes.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "KitFixture.h"

namespace qz::test {
namespace {

using Elements = std::vector<std::string>;

class AKitEntryPoint : public KitTest {};

TEST_F(AKitEntryPoint, ForwardsToTheAttributeStore) {
  const std::string path = file("photo.jpg");
  const FSRef ref = refFor(path);
  EXPECT_EQ(AddKeywordToFile(ref, str("Beach").get()), 0);
  EXPECT_EQ(AddKeywordToFile(ref, str("Sun").get()), 0);
  EXPECT_EQ(stored(path), "Beach;Sun;");
  // Every separator splits, including the last one: "Beach;Sun;" has two and therefore gives three
  // elements, the third empty.
  EXPECT_EQ(elements(GetKeywordsForFile(ref)), (Elements{"Beach", "Sun", ""}));
  EXPECT_EQ(RemoveKeywordFromFile(ref, str("beach").get()), 0);
  // The first removal matched "Beach" in another case and took it out, so the same request now
  // finds nothing and reports 255.
  EXPECT_EQ(RemoveKeywordFromFile(ref, str("beach").get()), 255);
  EXPECT_EQ(stored(path), "Sun;");
}

TEST_F(AKitEntryPoint, MarksAndUnmarksOneFavoriteAtATime) {
  const std::string path = file("photo.jpg");
  const FSRef ref = refFor(path);
  EXPECT_FALSE(IsFavorite(ref));
  EXPECT_EQ(MarkAsFavorite(ref), 0);
  EXPECT_EQ(stored(path), "Favorite;");
  EXPECT_TRUE(IsFavorite(ref));
  // Marking does not look for an existing mark: a second call appends a second "Favorite;" and
  // also reports 0. Each unmark takes away one, so two marks need two unmarks.
  EXPECT_EQ(MarkAsFavorite(ref), 0);
  EXPECT_EQ(stored(path), "Favorite;Favorite;");
  EXPECT_EQ(UnmarkAsFavorite(ref), 0);
  EXPECT_EQ(stored(path), "Favorite;");
  EXPECT_TRUE(IsFavorite(ref));
  EXPECT_EQ(UnmarkAsFavorite(ref), 0);
  // Removing the last keyword removes the attribute itself; no empty value is left behind.
  EXPECT_FALSE(stored(path));
  EXPECT_FALSE(IsFavorite(ref));
  EXPECT_EQ(UnmarkAsFavorite(ref), 255);
}

TEST_F(AKitEntryPoint, FavoriteIsTheSingularKeywordInAnyCase) {
  // In both optional columns nullopt means that the file has no attribute. A status of 255 goes
  // with a value that stays as it was.
  const struct {
    const char *name;
    std::optional<std::string> value;
    bool favorite;
    int unmarkStatus;
    std::optional<std::string> afterUnmark;
  } cases[] = {
      {"lower case", "favorite;", true, 0, std::nullopt},
      {"among others", "Beach;FAVORITE;Sun;", true, 0, "Beach;Sun;"},
      {"plural is another keyword", "Favorites;", false, 255, "Favorites;"},
      {"no attribute", std::nullopt, false, 255, std::nullopt},
      {"part of a keyword", "MyFavorite;", false, 255, "MyFavorite;"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the file name, so names must be unique within the table and contain no
    // slash.
    const std::string path = file(c.name, c.value);
    const FSRef ref = refFor(path);
    // Must come before the unmark, which changes the value being tested.
    EXPECT_EQ(IsFavorite(ref), c.favorite);
    EXPECT_EQ(UnmarkAsFavorite(ref), c.unmarkStatus);
    EXPECT_EQ(stored(path), c.afterUnmark);
  }
}

TEST_F(AKitEntryPoint, HasKeywordMatchesWholeKeywordsIgnoringCase) {
  // An empty keyword matches an empty element: "Beach;" splits into "Beach" and "", while "Beach"
  // has no second element. Full folding turns the sharp s into "ss", so both spellings become
  // "strasse". One invalid byte makes the whole value unusable, even for the well-formed "Beach"
  // before it. The literal is split before "e;" because e is a hex digit and would extend the
  // escape.
  const struct {
    const char *name;
    std::optional<std::string> value;
    const char *keyword;
    bool has;
  } cases[] = {
      {"exact", "Beach;", "Beach", true},
      {"other case", "Beach;", "BEACH", true},
      {"part of a keyword", "Beach;", "Bea", false},
      {"empty keyword on a terminated value", "Beach;", "", true},
      {"empty keyword on an unterminated value", "Beach", "", false},
      {"empty keyword without attribute", std::nullopt, "", false},
      {"no attribute", std::nullopt, "Beach", false},
      {"second keyword", "Beach;Sun;", "sun", true},
      {"full case folding", "Stra\xc3\x9f" "e;", "STRASSE", true},
      {"invalid UTF-8", "Beach;\xff;", "Beach", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name, c.value);
    EXPECT_EQ(HasKeyword(refFor(path), str(c.keyword).get()), c.has);
  }
}

TEST_F(AKitEntryPoint, GoneItemGives255FalseAndAbsent) {
  const std::string path = file("photo.jpg", "Favorite;Beach;");
  // The reference has to be made while the file exists, as refFor fails the test otherwise. The
  // unlink then leaves it pointing at nothing.
  const FSRef ref = refFor(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(AddKeywordToFile(ref, str("Sun").get()), 255);
  EXPECT_EQ(RemoveKeywordFromFile(ref, str("Beach").get()), 255);
  EXPECT_EQ(MarkAsFavorite(ref), 255);
  EXPECT_EQ(UnmarkAsFavorite(ref), 255);
  EXPECT_FALSE(IsFavorite(ref));
  EXPECT_FALSE(HasKeyword(ref, str("Beach").get()));
  // An absent array becomes nullopt, which is false here; an array with no elements would give an
  // empty vector and count as true.
  EXPECT_FALSE(elements(GetKeywordsForFile(ref)));
}

}  // namespace
}  // namespace qz::test

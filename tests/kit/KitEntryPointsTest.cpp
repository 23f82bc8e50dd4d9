// The kit entry points over the keyword attribute: favourites and the
// keyword test, against real extended attributes.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "KitFixture.h"

namespace qz::test {
namespace {

using Elements = std::vector<std::string>;

// Checks the kit's entry points by what they return, by the raw attribute value left on disk and
// by errno. A typical test creates a file, optionally with a raw keyword value, makes an FSRef for
// it, calls the kit and reads the attribute back with stored(), so the kit does not vouch for
// itself. A reference has to be made while the item exists; tests about lost items unlink, rename
// or replace it afterwards. The storable test needs no file and stands outside the fixture.
class AKitEntryPoint : public KitTest {};

TEST_F(AKitEntryPoint, ForwardsToTheAttributeStore) {
  const std::string path = file("photo.jpg");
  const FSRef ref = refFor(path);
  EXPECT_EQ(AddKeywordToFile(ref, str("Beach").get()), 0);
  EXPECT_EQ(AddKeywordToFile(ref, str("Sun").get()), 0);
  EXPECT_EQ(stored(path), "Beach;Sun;");
  // Every keyword is stored with its own terminator, so splitting "Beach;Sun;" at the semicolons
  // leaves an empty third element.
  EXPECT_EQ(elements(GetKeywordsForFile(ref)), (Elements{"Beach", "Sun", ""}));
  EXPECT_EQ(RemoveKeywordFromFile(ref, str("beach").get()), 0);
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
  // Marking appends without looking for an existing mark, so a second call leaves two entries. One
  // unmark takes out one entry, which is why the file stays a favourite until the second unmark.
  EXPECT_EQ(MarkAsFavorite(ref), 0);
  EXPECT_EQ(stored(path), "Favorite;Favorite;");
  EXPECT_EQ(UnmarkAsFavorite(ref), 0);
  EXPECT_EQ(stored(path), "Favorite;");
  EXPECT_TRUE(IsFavorite(ref));
  EXPECT_EQ(UnmarkAsFavorite(ref), 0);
  EXPECT_FALSE(stored(path));
  EXPECT_FALSE(IsFavorite(ref));
  EXPECT_EQ(UnmarkAsFavorite(ref), 255);
}

TEST_F(AKitEntryPoint, FavoriteIsTheSingularKeywordInAnyCase) {
  const struct {
    const char *name;
    // nullopt stands for no attribute, here and in afterUnmark. Removing the sole keyword of
    // "favorite;" must leave no attribute at all, not an empty value.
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
    const std::string path = file(c.name, c.value);
    const FSRef ref = refFor(path);
    EXPECT_EQ(IsFavorite(ref), c.favorite);
    EXPECT_EQ(UnmarkAsFavorite(ref), c.unmarkStatus);
    EXPECT_EQ(stored(path), c.afterUnmark);
  }
}

// The value is split at semicolons and whole elements are compared. "Beach;" gives "Beach" and "",
// so the empty keyword is found; the unterminated "Beach" gives one element and it is not. Full
// folding turns the sharp s into ss, so "STRASSE" matches. A byte that is not UTF-8 spoils the
// entire value, "Beach" included.
TEST_F(AKitEntryPoint, HasKeywordMatchesWholeKeywordsIgnoringCase) {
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
  const FSRef ref = refFor(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(AddKeywordToFile(ref, str("Sun").get()), 255);
  EXPECT_EQ(RemoveKeywordFromFile(ref, str("Beach").get()), 255);
  EXPECT_EQ(MarkAsFavorite(ref), 255);
  EXPECT_EQ(UnmarkAsFavorite(ref), 255);
  EXPECT_FALSE(IsFavorite(ref));
  EXPECT_FALSE(HasKeyword(ref, str("Beach").get()));
  EXPECT_FALSE(elements(GetKeywordsForFile(ref)));
}

// Replaces the file at path the way an editor saves: a new file written
// beside it, renamed over it (by another process, mv).
void saveByRename(const std::string &path, const std::string &content) {
  // path and content travel as $1 and $2, with the second "sh" filling $0, so the shell does not
  // parse their characters as script. The && leaves the old file in place when the write fails.
  const auto saved =
      runCommand({"sh", "-c", "printf %s \"$2\" > \"$1.saving\" && mv -f \"$1.saving\" \"$1\"",
                  "sh", path, content});
  // ASSERT leaves this helper, not the calling test. The caller's own check that the keywords are
  // gone stops the test if the old file is still there.
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
}

TEST_F(AKitEntryPoint, StaleReferenceKeepsTheDesignedAnswersAndTellsESTALE) {
  const std::string path = file("photo.jpg", "Favorite;Beach;");
  const FSRef ref = refFor(path);
  saveByRename(path, "saved again");
  ASSERT_FALSE(stored(path)) << "the saved file is a new one, without keywords";
  const auto stale = [](const char *call) {
    const int error = errno;
    return ::testing::Message() << call << ": errno " << error << " (" << strerror(error) << ")";
  };
  const struct {
    const char *call;
    std::function<bool()> designedAnswer;
  } calls[] = {
      {"AddKeywordToFile", [&] { return AddKeywordToFile(ref, str("Sun").get()) == 255; }},
      {"RemoveKeywordFromFile",
       [&] { return RemoveKeywordFromFile(ref, str("Beach").get()) == 255; }},
      {"GetKeywordsForFile", [&] { return !elements(GetKeywordsForFile(ref)); }},
      {"MarkAsFavorite", [&] { return MarkAsFavorite(ref) == 255; }},
      {"UnmarkAsFavorite", [&] { return UnmarkAsFavorite(ref) == 255; }},
      {"IsFavorite", [&] { return !IsFavorite(ref); }},
      {"HasKeyword", [&] { return !HasKeyword(ref, str("Beach").get()); }},
  };
  for (const auto &c : calls) {
    errno = 0;
    EXPECT_TRUE(c.designedAnswer()) << c.call;
    EXPECT_EQ(errno, ESTALE) << stale(c.call);
  }
  // Nothing reached the new file; a new reference reaches it.
  EXPECT_FALSE(stored(path));
  const FSRef fresh = refFor(path);
  // Preset to the error the earlier calls left, so that the 0 below proves a successful call
  // clears it.
  errno = ESTALE;
  EXPECT_EQ(AddKeywordToFile(fresh, str("Sun").get()), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(stored(path), "Sun;");
}

TEST_F(AKitEntryPoint, AnItemRemovedOrRenamedAwayIsAStaleReferenceToo) {
  const std::string removed = file("removed.jpg", "Beach;");
  const std::string renamed = file("renamed.jpg", "Beach;");
  const FSRef removedRef = refFor(removed);
  const FSRef renamedRef = refFor(renamed);
  ASSERT_EQ(::unlink(removed.c_str()), 0);
  // The file keeps its inode and its keywords under the new name, but nothing is left at the path
  // the reference was made for, so it is refused like a deleted one.
  ASSERT_EQ(::rename(renamed.c_str(), (renamed + ".old").c_str()), 0);
  for (const FSRef &ref : {removedRef, renamedRef}) {
    errno = 0;
    EXPECT_EQ(AddKeywordToFile(ref, str("Sun").get()), 255);
    EXPECT_EQ(errno, ESTALE);
    errno = 0;
    EXPECT_FALSE(elements(GetKeywordsForFile(ref)));
    EXPECT_EQ(errno, ESTALE);
  }
  EXPECT_EQ(stored(renamed + ".old"), "Beach;");
}

TEST_F(AKitEntryPoint, ErrnoIsZeroWhenTheAnswerIsTheFilesOwn) {
  // A stale errno from before the call never survives it.
  const std::string path = file("photo.jpg", "Beach;");
  const std::string bare = file("bare.jpg");
  const FSRef ref = refFor(path);
  const FSRef bareRef = refFor(bare);
  // The status 255 has two meanings that errno separates: 0 when the file was reached but lacks
  // the keyword, ESTALE when the reference no longer leads to its item.
  const struct {
    const char *call;
    std::function<bool()> answer;
  } calls[] = {
      {"add", [&] { return AddKeywordToFile(ref, str("Sun").get()) == 0; }},
      {"remove a keyword not there",
       [&] { return RemoveKeywordFromFile(ref, str("Sky").get()) == 255; }},
      {"remove from a file without keywords",
       [&] { return RemoveKeywordFromFile(bareRef, str("Sky").get()) == 255; }},
      {"keywords of a file without any", [&] { return !elements(GetKeywordsForFile(bareRef)); }},
      {"keywords", [&] { return elements(GetKeywordsForFile(ref)).has_value(); }},
      {"has, no", [&] { return !HasKeyword(ref, str("Sky").get()); }},
      {"has, yes", [&] { return HasKeyword(ref, str("beach").get()); }},
      {"not a favourite", [&] { return !IsFavorite(bareRef); }},
  };
  for (const auto &c : calls) {
    errno = ESTALE;
    EXPECT_TRUE(c.answer()) << c.call;
    EXPECT_EQ(errno, 0) << c.call;
  }
}

TEST_F(AKitEntryPoint, ARefusedWriteTellsItsErrno) {
  const std::string path = file("photo.jpg", "Beach;");
  // Others may read the file but not write it, so the add fails at the write and not while finding
  // the file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The return value tells a wrong status from a wrong errno. 13 is EACCES on Linux, so a refused
  // write gives the errno value itself as status, unlike the 255 of a lost item.
  const int rc = runUnprivileged([&] {
    const FSRef ref = refFor(path);
    errno = 0;
    if (AddKeywordToFile(ref, str("Sun").get()) != 13) {
      return 1;
    }
    return errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(rc, 0) << "1: another status, 2: another errno";
  EXPECT_EQ(stored(path), "Beach;");
}

// The table accepts spaces, accents and markup, and refuses empty text, semicolons, control
// characters and ill-formed UTF-8. ED A0 80 is ill-formed because it would encode the surrogate
// U+D800.
TEST(KeywordStorable, TellsWhetherAKeywordIsKeptAsOne) {
  const struct {
    const char *name;
    std::string utf8;
    bool storable;
  } cases[] = {
      {"plain", "Beach", true},
      {"spaces and accents", " Z\xc3\xbcrich Caf\xc3\xa9 ", true},
      {"emoji", "\xf0\x9f\x8c\x8a", true},
      {"percent and markup", "%@ <b>", true},
      {"empty", "", false},
      {"separator", "x;y", false},
      {"separator alone", ";", false},
      {"separator at the end", "Beach;", false},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"delete", "a\x7f", false},
      {"another control character", "bad\x01kw", false},
      {"not UTF-8", "Caf\xe9", false},
      {"encoded surrogate", "\xed\xa0\x80", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QZKeywordIsStorable(c.utf8.c_str()) != 0, c.storable);
    // makeString yields nothing for ill-formed UTF-8, so those cases go through the C string form
    // alone.
    if (const auto string = qz::makeString(c.utf8)) {
      EXPECT_EQ(QZKeywordStringIsStorable(string.get()) != 0, c.storable);
    }
  }
  EXPECT_FALSE(QZKeywordIsStorable(nullptr));
  EXPECT_FALSE(QZKeywordStringIsStorable(nullptr));
  // Strings the UTF-8 form cannot carry.
  const UniChar lone[] = {u'a', 0xD800};
  // Cut at the zero, this would pass for the storable "a"; the check has to look at all three
  // units.
  const UniChar zero[] = {u'a', 0, u'b'};
  // A complete surrogate pair: 0x10000 + (0x3C << 10) + 0x30A is U+1F30A, the emoji of the table
  // above.
  const UniChar pair[] = {0xD83C, 0xDF0A};
  for (const auto &[units, count, storable] :
       {std::tuple{lone, 2, false}, std::tuple{zero, 3, false}, std::tuple{pair, 2, true}}) {
    const auto string = qz::adopt(CFStringCreateWithCharacters(nullptr, units, count));
    ASSERT_TRUE(string);
    EXPECT_EQ(QZKeywordStringIsStorable(string.get()) != 0, storable);
  }
}

TEST_F(AKitEntryPoint, AKeywordThatIsNotStorableIsStoredUnchangedAndReadsAsTwo) {
  // The designed behaviour the storable test warns of.
  const std::string path = file("photo.jpg");
  const FSRef ref = refFor(path);
  ASSERT_FALSE(QZKeywordIsStorable("a;b"));
  // The add does not apply the storable test; it appends the text and a terminator as given.
  // Reading splits at both semicolons, so a search for "a;b" matches neither "a" nor "b".
  EXPECT_EQ(AddKeywordToFile(ref, str("a;b").get()), 0);
  EXPECT_EQ(stored(path), "a;b;");
  EXPECT_EQ(elements(GetKeywordsForFile(ref)), (Elements{"a", "b", ""}));
  EXPECT_FALSE(HasKeyword(ref, str("a;b").get()));
}

}  // namespace
}  // namespace qz::test

// The keyword list from C: each call's effect on the preferences file, read
// back with Python's plistlib, and the store's failures as statuses.
#include "HandlerTestSupport.h"
#include "engine/QZEngine.h"

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace qz::handlertest {
namespace {

std::vector<std::string> storedKeywords(const HandlerProcess &process) {
  std::vector<std::string> keywords;
  for (const auto &entry : storedEntries(process)) {
    keywords.push_back(entry.value("Keyword", "<none>"));
  }
  return keywords;
}

// Gives the first entry whose keyword matches exactly, letter case included, or a null json value,
// which is why a caller can test is_object for presence.
json storedEntry(const HandlerProcess &process, const std::string &keyword) {
  for (const auto &entry : storedEntries(process)) {
    if (entry.value("Keyword", "") == keyword) {
      return entry;
    }
  }
  return nullptr;
}

// Releases the array with its count when the test ends, also when an ASSERT returns early. The
// null and 0 defaults let the destructor run after a failed copy. Keep it as one object, since a
// copy would point to the same array.
struct Entries {
  QZListEntry *entries = nullptr;
  size_t count = 0;
  ~Entries() { QZListEntriesRelease(entries, count); }
  // Copies the text out, so the names stay usable after the entries are released.
  std::vector<std::string> keywords() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      out.emplace_back(entries[i].keyword);
    }
    return out;
  }
};

TEST(KeywordListFromC, CopiesTheEntriesAsTheyAreStored) {
  HandlerProcess process(Kit::Staged);
  plistlibWrite(process.prefsPath(),
                {{"CustomKeywords",
                  {{{"Keyword", "Beach"},
                    {"AlbumID", "qz.album.beach"},
                    {"Localized", "Strand"},
                    {"Visible", false},
                    {"Deletable", false},
                    {"Markable", true}},
                   {{"Keyword", "Bare"}},
                   {{"NoKeyword", "x"}}}}},
                "binary");
  Entries list;
  ASSERT_EQ(QZListCopyEntries(&list.entries, &list.count), kQZStatusOK);
  // Three entries were written and two come back: the one without a Keyword is left out, not
  // listed with a null name.
  ASSERT_EQ(list.count, 2U);
  const QZListEntry &beach = list.entries[0];
  // The call fills in the struct's size, the same field a caller must set before QZListAddEntry.
  EXPECT_EQ(beach.size, sizeof(QZListEntry));
  EXPECT_STREQ(beach.keyword, "Beach");
  EXPECT_STREQ(beach.albumID, "qz.album.beach");
  // The set-up gives each entry the kit's name for it in the user's language.
  EXPECT_STREQ(beach.localizedName, "Beach");
  EXPECT_FALSE(beach.visible);
  EXPECT_FALSE(beach.deletable);
  EXPECT_TRUE(beach.markable);
  // Flags left out take the handler's defaults.
  const QZListEntry &bare = list.entries[1];
  EXPECT_STREQ(bare.keyword, "Bare");
  // A missing album is null, not empty text, so callers must test the pointer before reading it.
  EXPECT_EQ(bare.albumID, nullptr);
  EXPECT_TRUE(bare.visible);
  EXPECT_TRUE(bare.deletable);
  EXPECT_FALSE(bare.markable);
  EXPECT_EQ(QZListCopyEntries(nullptr, &list.count), kQZStatusInvalidArgument);
}

TEST(KeywordListFromC, AddsEntriesAndRefusesOnesItHas) {
  HandlerProcess process(Kit::Staged);
  // A list that no test has written yet already has entries; the additions below join them.
  Entries factory;
  ASSERT_EQ(QZListCopyEntries(&factory.entries, &factory.count), kQZStatusOK);
  ASSERT_GT(factory.count, 0U);

  // With a null album the ID is made from the keyword: "Surf Trip/2024" is put in lower case, its
  // space and slash become hyphens, and the result follows "qz.album.user.".
  ASSERT_EQ(QZListAddKeyword("Surf Trip/2024", nullptr), kQZStatusOK);
  json entry = storedEntry(process, "Surf Trip/2024");
  ASSERT_TRUE(entry.is_object()) << storedEntries(process).dump();
  EXPECT_EQ(entry["AlbumID"], "qz.album.user.surf-trip-2024");
  // Decomposed text is stored composed.
  ASSERT_EQ(QZListAddKeyword("Cafe\xCC\x81", "qz.album.cafe"), kQZStatusOK);
  EXPECT_EQ(storedEntry(process, "Caf\xC3\xA9")["AlbumID"], "qz.album.cafe");

  QZListEntry hidden{};
  // The size must be set before the call; an entry with too small a size is refused, as the end of
  // this test shows.
  hidden.size = sizeof hidden;
  // The fields are plain char pointers, so a literal needs the cast; its text must not be written
  // to.
  hidden.keyword = const_cast<char *>("Secret");
  hidden.localizedName = const_cast<char *>("Geheim");
  hidden.visible = false;
  hidden.deletable = false;
  hidden.markable = false;
  ASSERT_EQ(QZListAddEntry(&hidden), kQZStatusOK);
  entry = storedEntry(process, "Secret");
  EXPECT_EQ(entry["Visible"], false);
  EXPECT_EQ(entry["Deletable"], false);
  EXPECT_EQ(entry["Markable"], false);

  // Taken after the additions that succeed, so that the refusals can be checked against it
  // together.
  const std::vector<std::string> before = storedKeywords(process);
  // An empty album is an argument error, while a null one asks for a derived ID. The case variant
  // is refused as existing because adding compares without regard to case, which removing does
  // not.
  const struct {
    const char *keyword;
    const char *album;
    QZStatus status;
  } refused[] = {
      {"surf trip/2024", nullptr, kQZStatusExists},  // the lookup ignores case
      {"a;b", nullptr, kQZStatusInvalidKeyword},    {"", nullptr, kQZStatusInvalidKeyword},
      {"\xFF", nullptr, kQZStatusInvalidKeyword},   {"Fine", "", kQZStatusInvalidArgument},
      {nullptr, nullptr, kQZStatusInvalidArgument},
  };
  for (const auto &c : refused) {
    EXPECT_EQ(QZListAddKeyword(c.keyword, c.album), c.status) << (c.keyword ? c.keyword : "null");
  }
  EXPECT_EQ(storedKeywords(process), before);
  QZListEntry tooSmall{};
  // A size that covers no more than a size_t cannot reach the other fields, so the entry is
  // refused although its keyword is fine.
  tooSmall.size = sizeof(size_t);
  tooSmall.keyword = const_cast<char *>("Small");
  EXPECT_EQ(QZListAddEntry(&tooSmall), kQZStatusInvalidArgument);
}

// The file is written directly because it needs two entries with the same keyword, and
// QZListAddKeyword refuses the second.
TEST(KeywordListFromC, RemovesExactEntriesAndKeepsProtectedOnes) {
  HandlerProcess process(Kit::Staged);
  plistlibWrite(process.prefsPath(),
                {{"CustomKeywords",
                  {{{"Keyword", "Beach"}, {"AlbumID", "a"}},
                   {{"Keyword", "Kept"}, {"AlbumID", "b"}, {"Deletable", false}},
                   {{"Keyword", "Beach"}, {"AlbumID", "c"}},
                   {{"Keyword", "Sea"}, {"AlbumID", "d"}}}}},
                "xml");
  EXPECT_EQ(QZListRemoveKeyword("beach"), kQZStatusNotFound);  // letter case counts
  EXPECT_EQ(QZListRemoveKeyword("Nothing"), kQZStatusNotFound);
  EXPECT_EQ(QZListRemoveKeyword("Kept"), kQZStatusNotDeletable);
  // After three refused removals the order and both copies of Beach are unchanged.
  EXPECT_EQ(storedKeywords(process), (std::vector<std::string>{"Beach", "Kept", "Beach", "Sea"}));
  size_t removed = 0;
  // One call removes every entry with this exact keyword and reports how many went: here 2, the
  // first and third of four.
  ASSERT_EQ(QZListRemoveEntries("Beach", false, &removed), kQZStatusOK);
  EXPECT_EQ(removed, 2U);
  EXPECT_EQ(storedKeywords(process), (std::vector<std::string>{"Kept", "Sea"}));
  // With true as the second argument the entry goes although its Deletable is false;
  // QZListRemoveKeyword refused the same one above.
  ASSERT_EQ(QZListRemoveEntries("Kept", true, &removed), kQZStatusOK);
  EXPECT_EQ(removed, 1U);
  EXPECT_EQ(storedKeywords(process), std::vector<std::string>{"Sea"});
  EXPECT_EQ(QZListRemoveKeyword(nullptr), kQZStatusInvalidArgument);
}

TEST(KeywordListFromC, ShowsHidesResetsAndRenames) {
  HandlerProcess process(Kit::Staged);
  // Copied before any edit, to compare with the list after the reset.
  Entries factory;
  ASSERT_EQ(QZListCopyEntries(&factory.entries, &factory.count), kQZStatusOK);
  ASSERT_EQ(QZListAddKeyword("Surfing", nullptr), kQZStatusOK);
  ASSERT_EQ(QZListSetVisible("Surfing", false), kQZStatusOK);
  EXPECT_EQ(storedEntry(process, "Surfing")["Visible"], false);
  ASSERT_EQ(QZListSetVisible("Surfing", true), kQZStatusOK);
  EXPECT_EQ(storedEntry(process, "Surfing")["Visible"], true);
  // Visibility is set by exact keyword, so the lower-case form finds nothing.
  EXPECT_EQ(QZListSetVisible("surfing", false), kQZStatusNotFound);

  // A rename keeps the entry's place and album; a merge drops the others.
  ASSERT_EQ(QZListAddKeyword("Waves", nullptr), kQZStatusOK);
  ASSERT_EQ(QZListAddKeyword("Swell", nullptr), kQZStatusOK);
  const char *rename[] = {"Surfing"};
  ASSERT_EQ(QZListRenameKeywords(rename, 1, "Surf"), kQZStatusOK);
  auto keywords = storedKeywords(process);
  // Guards the iterator arithmetic below, which steps back three from the end.
  ASSERT_GE(keywords.size(), 3U);
  // Only the tail is compared, since added entries follow those the list began with. Surf stands
  // where Surfing stood, ahead of Waves.
  EXPECT_EQ(std::vector<std::string>(keywords.end() - 3, keywords.end()),
            (std::vector<std::string>{"Surf", "Waves", "Swell"}));
  // The album ID still comes from the old name: it was derived when the entry was added and a
  // rename leaves it alone.
  EXPECT_EQ(storedEntry(process, "Surf")["AlbumID"], "qz.album.user.surfing");
  // "swell" finds Swell, so a rename ignores letter case, unlike removing or hiding. The merged
  // entry takes the place of Waves, and Swell is dropped.
  const char *merge[] = {"Waves", "swell"};
  ASSERT_EQ(QZListRenameKeywords(merge, 2, "Sea Waves"), kQZStatusOK);
  keywords = storedKeywords(process);
  EXPECT_EQ(std::vector<std::string>(keywords.end() - 2, keywords.end()),
            (std::vector<std::string>{"Surf", "Sea Waves"}));
  const char *missing[] = {"Nowhere"};
  EXPECT_EQ(QZListRenameKeywords(missing, 1, "Else"), kQZStatusNotFound);
  const char *bad[] = {"a;b"};
  EXPECT_EQ(QZListRenameKeywords(bad, 1, "Else"), kQZStatusInvalidKeyword);
  // Surfing is no longer listed by now, so this status rather than not found shows that the new
  // name is checked before the lookup.
  EXPECT_EQ(QZListRenameKeywords(rename, 1, ""), kQZStatusInvalidKeyword);
  EXPECT_EQ(QZListRenameKeywords(rename, 0, "Else"), kQZStatusInvalidArgument);

  ASSERT_EQ(QZListReset(), kQZStatusOK);
  // The whole list is compared, order included, so the keywords added above must be gone.
  EXPECT_EQ(storedKeywords(process), factory.keywords());
}

TEST(KeywordListFromC, ResetNeedsTheKit) {
  HandlerProcess process(Kit::None);
  // The missing kit has its own status, distinct from the one for a list that cannot be written.
  EXPECT_EQ(QZListReset(), kQZStatusNoKit);
}

TEST(KeywordListFromC, TellsWhenTheListCannotBeWrittenOrRead) {
  HandlerProcess process(Kit::Staged);
  ASSERT_EQ(QZListAddKeyword("Before", nullptr), kQZStatusOK);
  // Kept as raw bytes, so even a rewrite with equal content but another layout would count as a
  // change.
  const auto bytes = fileBytes(process.prefsPath());
  // A folder where the edit lock's file belongs: no edit can be made.
  std::filesystem::remove(process.lockPath());
  ASSERT_TRUE(std::filesystem::create_directory(process.lockPath()));
  // The lambdas capture nothing and so convert to plain function pointers, which lets one table
  // hold calls with different arguments.
  const struct {
    const char *what;
    QZStatus (*call)();
  } edits[] = {
      {"add", [] { return QZListAddKeyword("After", nullptr); }},
      {"remove", [] { return QZListRemoveKeyword("Before"); }},
      {"hide", [] { return QZListSetVisible("Before", false); }},
      {"reset", [] { return QZListReset(); }},
      {"rename",
       [] {
         const char *olds[] = {"Before"};
         return QZListRenameKeywords(olds, 1, "After");
       }},
  };
  for (const auto &edit : edits) {
    EXPECT_EQ(edit.call(), kQZStatusListNotWritten) << edit.what;
    // Checked after each edit, so a failure names the call that touched the file.
    EXPECT_EQ(fileBytes(process.prefsPath()), bytes) << edit.what;
  }
  // The folder has to go first, or the add below would fail on the lock and not on the unreadable
  // file.
  std::filesystem::remove(process.lockPath());
  // A preferences file that cannot be read at all (a link that leads
  // nowhere): nothing is listed, and nothing is written over it.
  std::filesystem::remove(process.prefsPath());
  // The link itself exists while its target does not, which must not be taken for a list that was
  // never written.
  ASSERT_EQ(::symlink((process.home() + "/nowhere").c_str(), process.prefsPath().c_str()), 0);
  Entries list;
  EXPECT_EQ(QZListCopyEntries(&list.entries, &list.count), kQZStatusListUnreadable);
  EXPECT_EQ(list.entries, nullptr);
  EXPECT_EQ(QZListAddKeyword("After", nullptr), kQZStatusListUnreadable);
  // The link must survive and its target must not appear: replacing the file would break the first
  // check, writing through the link the second.
  EXPECT_TRUE(std::filesystem::is_symlink(process.prefsPath()));
  EXPECT_FALSE(std::filesystem::exists(process.home() + "/nowhere"));
}

}  // namespace
}  // namespace qz::handlertest

// Queries and edits of the keyword list against real preferences files: the
// lookup by name, flags and their defaults, the filtered lists, album
// identifiers, keyword images and the edits (their notifications are tested
// on a private bus elsewhere).
#include "HandlerTestSupport.h"

#include <filesystem>
#include <sys/stat.h>

namespace qz::handlertest {
namespace {

// Stored list with names in other letter case, localized names that equal
// other keywords, and entries without flags.
const json kStored = {
    {{"Keyword", "Beach"},
     {"AlbumID", "qz.album.beach"},
     {"Localized", "Plage"},
     {"Visible", false},
     {"Deletable", false},
     {"Markable", true}},
    {{"Keyword", "beach"}, {"Visible", true}, {"Markable", true}},
    {{"Keyword", "Sun"}, {"Localized", "Soleil"}},
    {{"Keyword", "Étoile"}, {"AlbumID", "x.star"}, {"Markable", false}},
    {{"Keyword", "Soleil"}, {"Visible", false}, {"Markable", true}},
};

class KeywordQueries : public ::testing::Test {
protected:
  void SetUp() override {
    handler = QZKeywordHandler::sharedKeywordMarker();
    ASSERT_NE(handler, nullptr);
    plistlibWrite(process.prefsPath(), {{"CustomKeywords", kStored}}, "xml");
  }
  // kStored as a write leaves it here (no host language, no kit): every
  // entry named after the first stored entry found for its keyword.
  static json named() {
    json entries = kStored;
    const char *names[] = {"Plage", "Plage", "Soleil", "Étoile", "Soleil"};
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i]["Localized"] = names[i];
    }
    return entries;
  }
  HandlerProcess process{Kit::None};
  QZKeywordHandler *handler = nullptr;
};

TEST_F(KeywordQueries, LookupByNameFindsKeywordOrLocalizedNameInAnyCase) {
  const struct {
    const char *name;
    const char *foundKeyword;  // null: nothing found
    bool deletable, visible, markable;
    const char *localized;
  } rows[] = {
      {"Beach", "Beach", false, false, true, "Plage"},
      {"BEACH", "Beach", false, false, true, "Plage"},    // the first of two in other case
      {"plage", "Beach", false, false, true, "Plage"},    // by its localized name
      {"SOLEIL", "Sun", true, true, false, "Soleil"},     // an earlier localized name wins
      {"étoile", "Étoile", true, true, false, "étoile"},  // non-ASCII case; no name stored
      {"ÉTOILE", "Étoile", true, true, false, "ÉTOILE"},
      {"Moon", nullptr, true, true, false, "Moon"},  // not there: the defaults
      {"Bea", nullptr, true, true, false, "Bea"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const auto name = str(r.name);
    const auto info = handler->infoForKeyword(name.get());
    EXPECT_EQ(info ? toJson(CFDictionaryGetValue(info.get(), k_KeywordKey)) : json(),
              r.foundKeyword ? json(r.foundKeyword) : json());
    EXPECT_EQ(handler->isKeywordPresent(name.get()), r.foundKeyword != nullptr);
    EXPECT_EQ(handler->canKeywordBeDeleted(name.get()), r.deletable);
    EXPECT_EQ(handler->isKeywordVisible(name.get()), r.visible);
    EXPECT_EQ(handler->canKeywordBeMarked(name.get()), r.markable);
    EXPECT_EQ(text(handler->localizedKeywordFor(name.get()).get()), r.localized);
  }
  EXPECT_FALSE(handler->infoForKeyword(nullptr));
  EXPECT_FALSE(handler->isKeywordPresent(nullptr));
  // The entry comes back whole, as stored.
  EXPECT_EQ(toJson(handler->infoForKeyword(str("plage").get()).get()), kStored[0]);
}

TEST_F(KeywordQueries, LookupByNameLowerCasesFullyAndThenComparesExactly) {
  // Lower-casing is not case folding: "ß" and "ss" stay apart, a final
  // capital sigma lower-cases to "ς" (not "σ"), and "İ" to "i" and U+0307.
  // The Kelvin sign lower-cases to a plain "k", so an ASCII name meets it,
  // either way round.
  handler->setKeywords(list({{{"Keyword", "Straße"}},
                             {{"Keyword", "ΟΔΟΣ"}},
                             {{"Keyword", "İzmir"}},
                             {{"Keyword", "\xE2\x84\xAA"
                                          "elvin"}},
                             {{"Keyword", "kilo"}}})
                           .get());
  const struct {
    const char *name;
    bool found;
  } rows[] = {{"STRAßE", true},
              {"straße", true},
              {"STRASSE", false},
              {"strasse", false},
              {"οδος", true},
              {"οδοσ", false},
              {"İZMIR", true},
              {"i\xCC\x87zmir", true},
              {"izmir", false},
              {"KELVIN", true},
              {"kelvin", true},
              {"\xE2\x84\xAA"
               "ILO",
               true},
              {"\xE2\x84\xAA"
               "ilometer",
               false}};
  for (const auto &r : rows) {
    EXPECT_EQ(handler->isKeywordPresent(str(r.name).get()), r.found) << r.name;
  }
  // The add's duplicate test follows the same rule.
  EXPECT_TRUE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str("STRASSE").get(), str("a.strasse").get(), true, true, true, nullptr));
  EXPECT_FALSE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str("STRAßE").get(), str("a.strasse").get(), true, true, true, nullptr));
}

TEST_F(KeywordQueries, FilteredListsKeepOrderAndJudgeVisibilityByName) {
  EXPECT_EQ(texts(handler->viewableKeywords().get()),
            (std::vector<std::string>{"Beach", "beach", "Sun", "Étoile", "Soleil"}));
  // "Markable" missing counts as markable here (unlike canKeywordBeMarked).
  EXPECT_EQ(texts(handler->markableKeywords().get()),
            (std::vector<std::string>{"Beach", "beach", "Sun", "Soleil"}));
  EXPECT_FALSE(handler->canKeywordBeMarked(str("Sun").get()));
  // "beach" is judged by "Beach"; "Soleil" by "Sun", whose localized name it is.
  EXPECT_EQ(texts(handler->visibleKeywords().get()),
            (std::vector<std::string>{"Sun", "Étoile", "Soleil"}));
}

TEST_F(KeywordQueries, ListsAreAbsentRatherThanEmpty) {
  handler->setKeywords(
      list({{{"Keyword", "Hidden"}, {"Visible", false}, {"Markable", false}}}).get());
  EXPECT_FALSE(handler->visibleKeywords());
  EXPECT_FALSE(handler->markableKeywords());
  EXPECT_EQ(texts(handler->viewableKeywords().get()), (std::vector<std::string>{"Hidden"}));
  std::filesystem::remove(process.prefsPath());
  EXPECT_FALSE(handler->viewableKeywords());
  EXPECT_FALSE(handler->visibleKeywords());
  EXPECT_FALSE(handler->markableKeywords());
}

TEST_F(KeywordQueries, AlbumIdentifiersMatchAsSubstringsWithCase) {
  const struct {
    const char *id;
    bool present;
  } rows[] = {{"qz.album.beach", true}, {"album", true}, {"x.star", true},
              {"ALBUM", false},         {"", false},     {"qz.album.beach.x", false}};
  for (const auto &r : rows) {
    EXPECT_EQ(handler->isAlbumIDPresent(str(r.id).get()), r.present) << r.id;
  }
  EXPECT_FALSE(handler->isAlbumIDPresent(nullptr));
  // Without the kit there is no factory list: every identifier maps to itself.
  EXPECT_EQ(text(handler->keywordForAlbumID(str("qz.album.beach").get()).get()), "qz.album.beach");
}

TEST_F(KeywordQueries, AddAppendsAWholeEntryAndRefusesANameAlreadyThere) {
  ASSERT_TRUE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str("Moon").get(), str("a.moon").get(), false, true, false, str("Lune").get()));
  json expected = named();
  // No host language: the given name is replaced; without the kit the new
  // keyword has no stored name, so it names itself.
  expected.push_back({{"Keyword", "Moon"},
                      {"AlbumID", "a.moon"},
                      {"Deletable", false},
                      {"Visible", true},
                      {"Markable", false},
                      {"Localized", "Moon"}});
  EXPECT_EQ(storedEntries(process), expected);

  const auto before = fileBytes(process.prefsPath());
  for (const char *taken : {"MOON", "plage", "soleil", "Étoile"}) {
    EXPECT_FALSE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
        str(taken).get(), str("a.x").get(), true, true, true, nullptr))
        << taken;
  }
  EXPECT_FALSE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      nullptr, str("a.x").get(), true, true, true, nullptr));
  EXPECT_FALSE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str("Star").get(), nullptr, true, true, true, nullptr));
  EXPECT_EQ(fileBytes(process.prefsPath()), before);
}

TEST_F(KeywordQueries, RemoveDropsEveryExactMatchIncludingUndeletableOnes) {
  // "Beach" is not deletable and is removed all the same; "beach" stays.
  EXPECT_TRUE(handler->removeKeyword(str("Beach").get()));
  EXPECT_EQ(storedField(process, "Keyword"),
            (std::vector<std::string>{"\"beach\"", "\"Sun\"", "\"Étoile\"", "\"Soleil\""}));

  handler->setKeywords(
      list({{{"Keyword", "Twin"}}, {{"Keyword", "Other"}}, {{"Keyword", "Twin"}}}).get());
  EXPECT_TRUE(handler->removeKeyword(str("Twin").get()));
  EXPECT_EQ(storedField(process, "Keyword"), (std::vector<std::string>{"\"Other\""}));

  // Nothing matches exactly: false, and the list is written all the same.
  struct stat before {};
  ASSERT_EQ(::stat(process.prefsPath().c_str(), &before), 0);
  EXPECT_FALSE(handler->removeKeyword(str("other").get()));
  struct stat after {};
  ASSERT_EQ(::stat(process.prefsPath().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the list was not written again";
  EXPECT_EQ(storedField(process, "Keyword"), (std::vector<std::string>{"\"Other\""}));

  // With no stored list, a file with an empty list is made.
  std::filesystem::remove(process.prefsPath());
  EXPECT_FALSE(handler->removeKeyword(str("Other").get()));
  EXPECT_EQ(plistlibRead(process.prefsPath()), json({{"CustomKeywords", json::array()}}));
}

TEST_F(KeywordQueries, SetVisibleChangesOnlyTheFirstExactMatch) {
  handler->setKeywords(list({{{"Keyword", "Twin"}, {"Extra", 1}},
                             {{"Keyword", "twin"}},
                             {{"Keyword", "Twin"}, {"Visible", true}}})
                           .get());
  handler->setVisible_forKeyword(false, str("Twin").get());
  EXPECT_EQ(storedField(process, "Visible"),
            (std::vector<std::string>{"false", "<missing>", "true"}));
  EXPECT_EQ(storedField(process, "Extra"),
            (std::vector<std::string>{"1", "<missing>", "<missing>"}));
  // No exact match: the list is written unchanged.
  struct stat before {};
  ASSERT_EQ(::stat(process.prefsPath().c_str(), &before), 0);
  handler->setVisible_forKeyword(true, str("TWIN").get());
  struct stat after {};
  ASSERT_EQ(::stat(process.prefsPath().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(storedField(process, "Visible"),
            (std::vector<std::string>{"false", "<missing>", "true"}));
}

TEST_F(KeywordQueries, RestoreWithoutTheKitDoesNothing) {
  const auto before = fileBytes(process.prefsPath());
  handler->restoreFactoryDefaults();
  EXPECT_EQ(fileBytes(process.prefsPath()), before);
  EXPECT_FALSE(handler->defaultKeywords());
  EXPECT_FALSE(handler->iconForKeyword(str("Family").get()));
}

// --- With the staged kit -----------------------------------------------------

class KitQueries : public ::testing::Test {
protected:
  void SetUp() override {
    handler = QZKeywordHandler::sharedKeywordMarker();
    ASSERT_NE(handler, nullptr);
  }
  HandlerProcess process{Kit::Staged};
  QZKeywordHandler *handler = nullptr;
};

TEST_F(KitQueries, AlbumIdentifiersMapThroughTheFactoryList) {
  const struct {
    const char *id;
    const char *keyword;
  } rows[] = {{"qz.album.family", "Family"},
              {"qz.album.f", "Favorites"},  // the first factory entry that contains it
              {"QZ.ALBUM.FAMILY", "QZ.ALBUM.FAMILY"},
              {"my.own.album", "my.own.album"},
              {"", ""}};
  for (const auto &r : rows) {
    EXPECT_EQ(text(handler->keywordForAlbumID(str(r.id).get()).get()), r.keyword) << r.id;
  }
  // A user's keyword with its own identifier still maps to the identifier.
  ASSERT_TRUE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str("Mine").get(), str("my.own.album").get(), true, true, true, nullptr));
  EXPECT_TRUE(handler->isAlbumIDPresent(str("my.own.album").get()));
  EXPECT_EQ(text(handler->keywordForAlbumID(str("my.own.album").get()).get()), "my.own.album");
}

TEST_F(KitQueries, RestoreReplacesTheListWithTheFactoryList) {
  const auto factory = handler->defaultKeywords();
  ASSERT_TRUE(factory);
  ASSERT_TRUE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str("Mine").get(), str("a.mine").get(), true, true, true, nullptr));
  ASSERT_TRUE(handler->removeKeyword(str("Family").get()));
  handler->setVisible_forKeyword(false, str("Friends").get());
  handler->restoreFactoryDefaults();
  json expected = toJson(factory.get());
  for (auto &entry : expected) {
    entry["Localized"] = entry["Keyword"];
  }
  EXPECT_EQ(storedEntries(process), expected);
}

TEST_F(KitQueries, NamesComeFromTheKitWhereTheListHasNone) {
  setHostLanguages(process.scratch(), {}, "ja");
  EXPECT_EQ(text(handler->localizedKeywordFor(str("Travel").get()).get()), "Travel");  // stored
  handler->setKeywords(list({{{"Keyword", "Travel"}}}).get());
  EXPECT_EQ(text(handler->localizedKeywordFor(str("Travel").get()).get()), "旅行");
  EXPECT_EQ(text(handler->localizedKeywordFor(str("旅行").get()).get()), "旅行");
  // Not in the list: the kit's translation of the name as passed.
  EXPECT_EQ(text(handler->localizedKeywordFor(str("Pets").get()).get()), "ペット");
  EXPECT_EQ(text(handler->localizedKeywordFor(str("pets").get()).get()), "pets");
  EXPECT_EQ(text(handler->localizedKeywordFor(str("Beach").get()).get()), "Beach");
}

// Size and pixels of an image.
std::string describe(QZImageRef image) {
  if (image == nullptr) {
    return "<absent>";
  }
  const CFIndex w = QZImageGetWidth(image);
  const CFIndex h = QZImageGetHeight(image);
  return std::to_string(w) + "x" + std::to_string(h) + ":" +
         std::string(reinterpret_cast<const char *>(QZImageGetRGBAPixels(image)),
                     static_cast<size_t>(w * h * 4));
}

std::string describeFile(const std::string &path) {
  const auto image = qz::adopt(QZImageCreateWithContentsOfFile(str(path).get()));
  EXPECT_TRUE(image) << path;
  return describe(image.get());
}

TEST_F(KitQueries, IconIsTheKeywordsOwnImageElseTheFallback) {
  const std::string resources = qz::test::stagedKit() + "/Contents/Resources/";
  const std::string family = describeFile(resources + "Family.tif");
  const std::string fallback = describeFile(resources + "CustomKeyword.tif");
  ASSERT_NE(family, fallback);
  EXPECT_EQ(describe(handler->iconForKeyword(str("Family").get()).get()), family);
  // The keyword exactly as passed: no lower-casing, no lookup, no translation.
  for (const char *other : {"family", "Beach", "Familie", "../Resources/Family", "", "."}) {
    EXPECT_EQ(describe(handler->iconForKeyword(str(other).get()).get()), fallback) << other;
  }
}

TEST(KeywordIcons, DamagedImagesGiveTheFallbackOrNothingAndPrintNothing) {
  qz::test::TempDir root("handler-kitcopy");
  const std::string kit =
      root.path() + "/Library/Application Support/Orvessa/Imaging/QZ Keywords Kit.bundle";
  std::filesystem::create_directories(kit);
  std::filesystem::copy(qz::test::stagedKit(), kit, std::filesystem::copy_options::recursive);
  const std::string resources = kit + "/Contents/Resources/";
  const std::string fallback = describeFile(resources + "CustomKeyword.tif");
  // A TIFF header and nothing after it, and a file cut in half.
  writeFile(resources + "Family.tif", std::string("II*\0\x08\0\0\0", 8));
  const auto pets = fileBytes(resources + "Pets.tif");
  ASSERT_TRUE(pets);
  writeFile(resources + "Pets.tif", pets->substr(0, pets->size() / 2));

  HandlerProcess process(Kit::None);
  ::setenv("QZKEYWORDS_ROOT", root.path().c_str(), 1);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  ::testing::internal::CaptureStderr();
  const std::string family = describe(handler->iconForKeyword(str("Family").get()).get());
  const std::string halfPets = describe(handler->iconForKeyword(str("Pets").get()).get());
  writeFile(resources + "CustomKeyword.tif", "not a tiff");
  const std::string none = describe(handler->iconForKeyword(str("Family").get()).get());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(family, fallback);
  EXPECT_EQ(halfPets, fallback);
  EXPECT_EQ(none, "<absent>");
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace qz::handlertest

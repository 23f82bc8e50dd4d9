// The keyword list in the keyword preferences file: what creation writes,
// files written by Python's plistlib (XML and binary) read back, the file the
// store writes read by plistlib, the localization refresh with and without
// the kit, and damaged or hand-edited files.
#include <filesystem>

#include "HandlerTestSupport.h"

namespace qz::handlertest {
namespace {

json factoryEntries() {
  const auto factory = plistlibRead(qz::test::stagedKit() + "/Contents/Resources/DefaultKeywords.plist");
  EXPECT_TRUE(factory) << "no factory list in the staged kit";
  return factory ? (*factory)["DefaultKeywords"] : json::array();
}

json withoutKey(json entries, const std::string &key) {
  for (auto &entry : entries) {
    entry.erase(key);
  }
  return entries;
}

TEST(KeywordStore, CreationWritesTheFactoryListWithTheKitsNames) {
  HandlerProcess process(Kit::Staged);
  ASSERT_NE(QZKeywordHandler::sharedKeywordMarker(), nullptr);
  const auto file = plistlibRead(process.prefsPath());
  ASSERT_TRUE(file) << "no readable keyword preferences file";
  // The host names no localization here: no "Language".
  EXPECT_EQ(*file, json({{"CustomKeywords", (*file)["CustomKeywords"]}}));
  const json entries = (*file)["CustomKeywords"];
  EXPECT_EQ(withoutKey(entries, "Localized"), factoryEntries());
  ASSERT_GE(entries.size(), 10U);
  // Every entry got the kit's name for it (English here: the kit's own region).
  for (const auto &entry : entries) {
    EXPECT_EQ(entry["Localized"], entry["Keyword"]);
  }
  EXPECT_EQ(std::filesystem::status(process.prefsPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(KeywordStore, CreationWritesBackAStoredListEvenAnEmptyOne) {
  HandlerProcess process(Kit::Staged);
  // The user removed every keyword: the factory list does not come back.
  // (The top-level key that goes shows that creation wrote the file.)
  plistlibWrite(process.prefsPath(), {{"CustomKeywords", json::array()}, {"Other", 1}}, "xml");
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(plistlibRead(process.prefsPath()), json({{"CustomKeywords", json::array()}}));
  EXPECT_FALSE(handler->viewableKeywords());
}

TEST(KeywordStore, AHomeWithoutAPreferencesFolderGetsOneOfTheUsersOwn) {
  HandlerProcess process(Kit::Staged);
  std::filesystem::remove_all(process.home() + "/Library");
  auto *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(plistlibRead(process.prefsPath())) << "creation wrote no list";
  for (const std::string folder : {"/Library", "/Library/Preferences"}) {
    EXPECT_EQ(std::filesystem::status(process.home() + folder).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << folder;
  }
  // An edit after the folder went missing again makes it again.
  std::filesystem::remove_all(process.home() + "/Library");
  EXPECT_TRUE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
      str("Harbour").get(), str("qz.album.harbour").get(), true, true, true, nullptr));
  EXPECT_EQ(storedField(process, "Keyword"), std::vector<std::string>{"\"Harbour\""});
}

TEST(KeywordStore, StoredListsWrittenByPlistlibAreReadInBothForms) {
  for (const std::string format : {"xml", "binary"}) {
    SCOPED_TRACE(format);
    // A fresh process each time would be cleaner, but the class is set up
    // once; the store itself keeps nothing, so each read sees the new file.
    static HandlerProcess process(Kit::None);
    static QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
    ASSERT_NE(handler, nullptr);
    const json entries = {
        {{"Keyword", "Beach"}, {"AlbumID", "a.beach"}, {"Visible", false}, {"Rating", 5},
         {"Localized", "Plage"}, {"Note", "é ü 日本"}},
        {{"Keyword", "Sun"}, {"Markable", 0}, {"Weight", 1.5}, {"Tags", {"x", "y"}}}};
    plistlibWrite(process.prefsPath(), {{"CustomKeywords", entries}, {"Other", 1}}, format);
    const auto stored = handler->getCustomKeywords();
    ASSERT_TRUE(stored);
    EXPECT_EQ(toJson(stored.get()), entries);
    EXPECT_FALSE(handler->isKeywordVisible(str("beach").get()));
    EXPECT_FALSE(handler->canKeywordBeMarked(str("Sun").get()));

    // A write keeps every key of an entry and drops other top-level keys.
    handler->setKeywords(stored.get());
    const auto rewritten = plistlibRead(process.prefsPath());
    ASSERT_TRUE(rewritten);
    json expected = entries;
    expected[1]["Localized"] = "Sun";  // no host language: every name refreshed
    expected[0]["Localized"] = "Plage";  // no kit: the stored entry's name
    EXPECT_EQ(*rewritten, json({{"CustomKeywords", expected}}));
  }
}

TEST(KeywordStore, AbsentListWritesNothingAndAnEmptyOneWritesAnEmptyArray) {
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  EXPECT_FALSE(std::filesystem::exists(process.prefsPath()));
  handler->setKeywords(nullptr);
  EXPECT_FALSE(std::filesystem::exists(process.prefsPath()));
  handler->setKeywords(list(json::array()).get());
  EXPECT_EQ(plistlibRead(process.prefsPath()), json({{"CustomKeywords", json::array()}}));
  const auto stored = handler->getCustomKeywords();
  ASSERT_TRUE(stored) << "an empty stored list is a list";
  EXPECT_EQ(CFArrayGetCount(stored.get()), 0);
  EXPECT_FALSE(handler->viewableKeywords());
  EXPECT_EQ(text(handler->getKeywordsPrefsFilePath().get()), process.prefsPath());
}

TEST(KeywordStore, NamesFollowTheHostsLanguageWithTheKit) {
  HandlerProcess process(Kit::Staged);
  setHostLanguages(process.scratch(), {"de", "fr"}, "de");
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  auto file = plistlibRead(process.prefsPath());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["Language"], "de");
  EXPECT_EQ((*file)["CustomKeywords"][0]["Localized"], "Favoriten");

  // Same language: a name the caller gives survives, a missing one is the
  // kit's (the keyword itself where the kit has none).
  handler->setKeywords(list({{{"Keyword", "Favorites"}, {"Localized", "Meine"}},
                             {{"Keyword", "Family"}},
                             {{"Keyword", "Beach"}}})
                           .get());
  EXPECT_EQ(storedField(process, "Localized"),
            (std::vector<std::string>{"\"Meine\"", "\"Familie\"", "\"Beach\""}));

  // The host's language changes: the next write renames every entry.
  setHostLanguages(process.scratch(), {"de", "fr"}, "fr");
  handler->setKeywords(handler->getCustomKeywords().get());
  file = plistlibRead(process.prefsPath());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["Language"], "fr");
  EXPECT_EQ(storedField(process, "Localized"),
            (std::vector<std::string>{"\"Favoris\"", "\"Famille\"", "\"Beach\""}));
}

TEST(KeywordStore, WithoutTheKitNewNamesComeFromTheStoredList) {
  HandlerProcess process(Kit::None);
  setHostLanguages(process.scratch(), {"de"}, "de");
  plistlibWrite(process.prefsPath(),
                {{"Language", "fr"},
                 {"CustomKeywords",
                  {{{"Keyword", "Sea"}, {"Localized", "Meer"}},
                   {{"Keyword", "Beach"}, {"Localized", "Strand"}},
                   {{"Keyword", "Sky"}}}}},
                "xml");
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  // Creation rewrote the stored list for the new language.
  EXPECT_EQ(storedField(process, "Localized"),
            (std::vector<std::string>{"\"Meer\"", "\"Strand\"", "\"Sky\""}));
  EXPECT_EQ((*plistlibRead(process.prefsPath()))["Language"], "de");

  // Language changed again: each entry takes the name of the first stored
  // entry found by name (keyword or localized name, any letter case).
  setHostLanguages(process.scratch(), {"fr"}, "fr");
  handler->setKeywords(list({{{"Keyword", "SEA"}, {"Localized", "given"}},
                             {{"Keyword", "strand"}},
                             {{"Keyword", "Sky"}},
                             {{"Keyword", "Cloud"}}})
                           .get());
  EXPECT_EQ(storedField(process, "Localized"),
            (std::vector<std::string>{"\"Meer\"", "\"Strand\"", "\"Sky\"", "\"Cloud\""}));
}

TEST(KeywordStore, HostWithoutALocalizationRefreshesEveryNameOnEveryWrite) {
  HandlerProcess process(Kit::Staged);
  setHostLanguages(process.scratch(), {}, "de");  // the kit translates, the host names nothing
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  handler->setKeywords(list({{{"Keyword", "Family"}, {"Localized", "Mine"}}}).get());
  const auto file = plistlibRead(process.prefsPath());
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->contains("Language"));
  EXPECT_EQ((*file)["CustomKeywords"][0]["Localized"], "Familie");
}

// Files that are no usable list: each counts as no stored list, and creation
// (with no kit, so no factory list) leaves it alone.
TEST(KeywordStore, DamagedFilesCountAsNoStoredList) {
  HandlerProcess process(Kit::None);
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);
  const struct {
    const char *name;
    std::string bytes;
  } files[] = {
      {"not a property list", "garbage\n"},
      {"empty", ""},
      {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CustomKeywords</key><array>"},
      {"an array at the top", "<plist version=\"1.0\"><array><dict><key>Keyword</key><string>A</string></dict></array></plist>"},
      {"no CustomKeywords", "<plist version=\"1.0\"><dict><key>Other</key><string>A</string></dict></plist>"},
      {"CustomKeywords not an array", "<plist version=\"1.0\"><dict><key>CustomKeywords</key><string>A</string></dict></plist>"},
      {"ill-formed UTF-8", "<plist version=\"1.0\"><dict><key>CustomKeywords</key><array><dict><key>Keyword</key><string>\xff</string></dict></array></dict></plist>"},
      {"binary header, nothing else", "bplist00"},
  };
  for (const auto &f : files) {
    SCOPED_TRACE(f.name);
    writeFile(process.prefsPath(), f.bytes);
    EXPECT_FALSE(handler->getCustomKeywords());
    EXPECT_FALSE(handler->viewableKeywords());
    EXPECT_FALSE(handler->visibleKeywords());
    EXPECT_FALSE(handler->markableKeywords());
    EXPECT_FALSE(handler->isKeywordPresent(str("A").get()));
    EXPECT_FALSE(handler->infoForKeyword(str("A").get()));
    EXPECT_TRUE(handler->canKeywordBeDeleted(str("A").get()));
    EXPECT_FALSE(handler->isAlbumIDPresent(str("A").get()));
    EXPECT_EQ(text(handler->localizedKeywordFor(str("A").get()).get()), "A");
    EXPECT_EQ(fileBytes(process.prefsPath()), f.bytes) << "a query wrote";
    // The next edit replaces the file with a good one.
    EXPECT_TRUE(handler->addKeyword_albumID_deletable_visible_markable_localizedKeyword(
        str("A").get(), str("a.a").get(), true, true, true, nullptr));
    EXPECT_EQ(storedField(process, "Keyword"), (std::vector<std::string>{"\"A\""}));
  }
}

TEST(KeywordStore, EntriesOfTheWrongShapeArePassedOverAndCarriedAlong) {
  HandlerProcess process(Kit::None);
  const json odd = {
      {{"Keyword", 5}, {"Visible", true}},
      "just a string",
      {{"Localized", "Orphan"}},
      {{"Keyword", "Good"}, {"Visible", "yes"}, {"Markable", 1}, {"Deletable", 0}, {"Localized", 7},
       {"AlbumID", 3}},
      {{"Keyword", "Plain"}, {"Visible", false}}};
  plistlibWrite(process.prefsPath(), {{"CustomKeywords", odd}}, "xml");
  QZKeywordHandler *handler = QZKeywordHandler::sharedKeywordMarker();
  ASSERT_NE(handler, nullptr);

  EXPECT_EQ(texts(handler->viewableKeywords().get()), (std::vector<std::string>{"Good", "Plain"}));
  EXPECT_EQ(texts(handler->visibleKeywords().get()), (std::vector<std::string>{"Good"}));
  EXPECT_EQ(texts(handler->markableKeywords().get()), (std::vector<std::string>{"Good", "Plain"}));
  EXPECT_TRUE(handler->isKeywordVisible(str("good").get()));   // "yes" is no flag: default
  EXPECT_TRUE(handler->canKeywordBeMarked(str("Good").get()));  // a number counts by its value
  EXPECT_FALSE(handler->canKeywordBeDeleted(str("Good").get()));
  EXPECT_FALSE(handler->isKeywordPresent(str("Orphan").get()));  // no keyword: passed over
  EXPECT_FALSE(handler->isAlbumIDPresent(str("3").get()));
  EXPECT_EQ(text(handler->localizedKeywordFor(str("Good").get()).get()), "Good");

  // An edit carries every entry along; only the names of the entries it
  // understands are refreshed.
  ASSERT_TRUE(handler->removeKeyword(str("Plain").get()));
  json expected = {odd[0], odd[1], odd[2], odd[3]};
  expected[3]["Localized"] = "Good";
  EXPECT_EQ(storedEntries(process), expected);
}

}  // namespace
}  // namespace qz::handlertest

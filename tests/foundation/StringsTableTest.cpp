// Strings tables in their text, XML and binary forms, read through a real
// bundle's localized-string lookup.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FoundationTestUtil.h"
#include "TestSupport.h"
#include "corefoundation/CFBundle.h"
#include "corefoundation/CFURL.h"

namespace qz::test {
namespace {

// Widens each byte to one 16-bit unit with a zero high half, after the byte-order mark, so it is
// right for ASCII input only. "A" becomes FF FE 41 00 in little-endian order and FE FF 00 41 in
// big-endian order.
std::string utf16(const std::string &ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (bigEndian) {
      out.push_back('\0');
      out.push_back(c);
    } else {
      out.push_back(c);
      out.push_back('\0');
    }
  }
  return out;
}

class AStringsTable : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = dir_ / "Strings.bundle";
    std::filesystem::create_directories(root_ + "/Contents/Resources/de.lproj");
    // The development region is de, the folder where setTable puts a table by default, so the
    // tests that set no LANGUAGE have a localization to find their table in.
    writeFile(root_ + "/Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleDevelopmentRegion</key><string>de</string></dict></plist>\n");
  }

  // The file name is relative to the resources folder and has no extension.
  // "de_CH.lproj/Localizable" lands in that localization, and a bare "Localizable" in the
  // resources folder itself. A second call with the same name replaces the table. The
  // localization's folder is to exist first: SetUp makes only de.lproj.
  void setTable(const std::string &content, const std::string &file = "de.lproj/Localizable") {
    writeFile(root_ + "/Contents/Resources/" + file + ".strings", content);
  }

  // A new bundle object each time: tables are read once per object.
  std::string lookUp(const char *key, const char *value = nullptr, const char *table = nullptr) {
    auto url = adopt(CFURLCreateWithFileSystemPath(nullptr, str(root_).get(),
                                                   kCFURLPOSIXPathStyle, true));
    auto bundle = adopt(CFBundleCreate(nullptr, url.get()));
    // The strings made inside the call are temporaries that last until the end of the full
    // expression, also those in the conditional operands, so their raw pointers hold through the
    // lookup. Moved to statements of their own without a named owner, they would dangle.
    auto found = adopt(CFBundleCopyLocalizedString(bundle.get(), str(key).get(),
                                                   value ? str(value).get() : nullptr,
                                                   table ? str(table).get() : nullptr));
    return text(found.get());
  }

  TempDir dir_{"strings"};
  std::string root_;
};

// A row whose expected text equals its key expects no translation: in "a commented pair" the only
// pair for Beach sits behind //, so the lookup gives the key back. In the unicode row the units
// D83D and DE00 join as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, and in the octal row \101 is 65,
// the letter A.
TEST_F(AStringsTable, ReadsTheTextFormWithItsCommentsEscapesAndWords) {
  const struct {
    const char *name;
    std::string table;
    const char *key;
    std::string expected;
  } cases[] = {
      {"a plain pair", "\"Beach\" = \"Strand\";", "Beach", "Strand"},
      {"spacing and line ends", "\n\t\"Beach\"\r\n=\n\"Strand\"\n;\n", "Beach", "Strand"},
      {"a block comment", "/* \"Beach\" = \"No\"; */ \"Beach\" = \"Strand\";", "Beach", "Strand"},
      {"a commented pair", "\"a\" = \"b\"; // \"Beach\" = \"Strand\";\n", "Beach", "Beach"},
      {"a pair after a line comment", "// note\n\"Beach\" = \"Strand\";", "Beach", "Strand"},
      {"quote and backslash", R"("k" = "a\"b\\c";)", "k", "a\"b\\c"},
      {"control escapes", R"("k" = "1\n2\t3\r4";)", "k", "1\n2\t3\r4"},
      {"unicode escapes", R"("k" = "\U00e9\u2600\UD83D\UDE00";)", "k", "\u00e9\u2600\U0001F600"},
      {"an octal escape", R"("k" = "\101\102";)", "k", "AB"},
      {"an escaped key", R"("Sun\U2600" = "Sonne";)", "Sun\u2600", "Sonne"},
      {"unquoted words", "Beach = Strand_1.x;", "Beach", "Strand_1.x"},
      {"a key alone", "\"Beach\";", "Beach", "Beach"},
      {"the later pair wins", "\"k\" = \"1\"; \"k\" = \"2\";", "k", "2"},
      {"UTF-8 text", "\"Caf\xc3\xa9\" = \"\xe2\x98\x95\";", "Caf\u00e9", "\u2615"},
      {"a UTF-8 byte-order mark", "\xEF\xBB\xBF\"Beach\" = \"Strand\";", "Beach", "Strand"},
      {"UTF-16 little-endian", utf16("/* x */ \"Beach\" = \"Strand\";", false), "Beach", "Strand"},
      {"UTF-16 big-endian", utf16("\"Beach\" = \"Strand\";", true), "Beach", "Strand"},
  };
  for (const auto &c : cases) {
    setTable(c.table);
    EXPECT_EQ(lookUp(c.key), c.expected) << c.name;
  }
}

TEST_F(AStringsTable, ReadsPropertyListTables) {
  // The file keeps the name Localizable.strings in both halves, so nothing but its content tells a
  // property list from the text form.
  setTable("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Beach</key><string>Strand</string><key>Count</key><integer>3</integer>"
           "</dict></plist>\n");
  EXPECT_EQ(lookUp("Beach"), "Strand");
  EXPECT_EQ(lookUp("Count"), "Count") << "a value that is not a string is no translation";

  // This is the path setTable writes by default, so the binary table replaces the XML one.
  const std::string path = root_ + "/Contents/Resources/de.lproj/Localizable.strings";
  const CommandResult wrote = runCommand(
      {python3(), "-c",
       "import plistlib, sys\n"
       "plistlib.dump({'Beach': 'Strand \\u2600', 'Sun': 'Sonne'}, open(sys.argv[1], 'wb'),"
       " fmt=plistlib.FMT_BINARY)\n",
       path});
  // Stops here on failure, since the lookups below would otherwise run against a table the script
  // did not finish.
  ASSERT_EQ(wrote.exitCode, 0) << wrote.err;
  EXPECT_EQ(lookUp("Beach"), "Strand \u2600");
  EXPECT_EQ(lookUp("Sun"), "Sonne");
}

// Several rows put a sound pair for Beach ahead of the damage. A reader that kept what it had read
// so far would answer "Strand"; the key coming back shows that one error drops the whole table.
TEST_F(AStringsTable, GivesNoTranslationsAtAllWhenDamaged) {
  const struct {
    const char *name;
    std::string table;
  } cases[] = {
      {"a pair cut short", "\"Beach\" = \"Strand\"; \"Sun\" = "},
      {"a missing semicolon", "\"Beach\" = \"Strand\" \"Sun\" = \"Sonne\";"},
      {"an unterminated string", "\"Beach\" = \"Strand\";\n\"Sun\" = \"Sonne;"},
      {"an unterminated comment", "\"Beach\" = \"Strand\"; /* to the end"},
      {"a bad unicode escape", "\"Beach\" = \"Strand\"; \"Sun\" = \"\\U12G4\";"},
      {"a stray character", "\"Beach\" = \"Strand\"; @"},
      {"ill-formed UTF-8", "\"Beach\" = \"Strand\"; \"Sun\" = \"\xff\";"},
      {"odd-length UTF-16", utf16("\"Beach\" = \"Strand\";", false) + "x"},
      {"a property list array", "<?xml version=\"1.0\"?><plist><array><string>Beach</string>"
                                "</array></plist>"},
      {"a damaged property list", "<plist><dict><key>Beach</key><string>Strand"},
      {"a binary magic alone", "bplist00"},
  };
  // The odd-length row has a 2-byte mark, 19 characters of 2 bytes and one stray byte, 41 in all,
  // so the last unit is only half there.
  for (const auto &c : cases) {
    setTable(c.table);
    EXPECT_EQ(lookUp("Beach"), "Beach") << c.name;
  }
}

TEST_F(AStringsTable, FallsBackToTheValueThenTheKey) {
  setTable("\"Beach\" = \"Strand\";");
  EXPECT_EQ(lookUp("Beach", "Default"), "Strand");
  EXPECT_EQ(lookUp("Missing", "Default"), "Default");
  // An empty default counts as no default, so the key comes back rather than an empty string.
  EXPECT_EQ(lookUp("Missing", ""), "Missing");
  EXPECT_EQ(lookUp("Missing"), "Missing");
}

TEST_F(AStringsTable, IsLookedUpByNameInEachPreferredLocalizationThenTheResourcesFolder) {
  std::filesystem::create_directories(root_ + "/Contents/Resources/de_CH.lproj");
  setTable("\"Street\" = \"Strasse\";", "de_CH.lproj/Localizable");
  // The literal is split after \x9f because a hex escape takes every hex digit that follows, and
  // the letter e is one.
  setTable("\"Street\" = \"Stra\xc3\x9f" "e\"; \"Beach\" = \"Strand\";");
  setTable("\"Sun\" = \"Sonne\";", "de.lproj/Other");
  setTable("\"Moon\" = \"Mond\";", "Localizable");
  ::setenv("LANGUAGE", "de_CH", 1);
  // Street stands in both localizations; the more specific de_CH is asked first and wins.
  EXPECT_EQ(lookUp("Street"), "Strasse");
  EXPECT_EQ(lookUp("Beach"), "Strand") << "a key missing in de_CH comes from de";
  EXPECT_EQ(lookUp("Moon"), "Mond") << "then from the resources folder";
  EXPECT_EQ(lookUp("Sun", nullptr, "Other"), "Sonne");
  // Other has no Beach, and the search stays with the table named: the Beach in Localizable is not
  // used.
  EXPECT_EQ(lookUp("Beach", nullptr, "Other"), "Beach");
  EXPECT_EQ(lookUp("Beach", nullptr, "../de.lproj/Localizable"), "Beach")
      << "a table name never leaves its folder";
  ::setenv("LANGUAGE", "de", 1);
  // With plain de preferred, de_CH is no longer consulted, so the same key now gives the spelling
  // from de.
  EXPECT_EQ(lookUp("Street"), "Stra\xc3\x9f" "e");
  ::unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace qz::test

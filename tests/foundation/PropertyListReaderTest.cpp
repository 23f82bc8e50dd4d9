// The XML reader that makes the objects of plain lists (dictionaries,
// arrays, keys, strings, booleans) while it checks them, against the general
// path (the check, then libplist, then the conversion): for every input both
// give equal objects or both refuse, and the plain lists take the reader.
#include "PropertyListCheck_p.h"
#include "PropertyListCodec_p.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/PropertyList.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Any = qz::CFRef<CFTypeRef>;

// Opens the plist element that doc() closes. Cases that test a missing declaration or a cut-off
// list do without doc() and write their own text.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n";

// Puts body where the root value belongs, unchecked, so it can also carry broken markup or two
// values.
std::string doc(const std::string &body) {
  return kHead + body + "\n</plist>\n";
}

// Only a view of the string's bytes: it is valid as long as text lives and is not changed.
const auto *bytesOf(const std::string &text) {
  return reinterpret_cast<const uint8_t *>(text.data());
}

// Gives only the verdict of the reader. out starts as null and is adopted whatever the outcome, so
// an object that was made is released here.
qz::plist::XMLRead readerOutcome(const std::string &text) {
  CFTypeRef out = nullptr;
  const auto outcome = qz::plist::readXML(bytesOf(text), text.size(), QZPropertyListMaxDepth, &out);
  const Any owner = Any::adopt(out);
  return outcome;
}

// Runs the same bytes through both paths. They agree when both give null or both give equal
// objects; one null and one object fails the first check, and the comparison is then skipped
// because it needs both.
void expectSameAsParser(const std::string &name, const std::string &text) {
  const Any fast = Any::adopt(qz::plist::parse(bytesOf(text), text.size()));
  const Any general = Any::adopt(qz::plist::parseWithLibplist(bytesOf(text), text.size()));
  EXPECT_EQ(static_cast<bool>(fast), static_cast<bool>(general)) << name;
  if (fast && general) {
    EXPECT_TRUE(CFEqual(fast.get(), general.get())) << name;
  }
}

// Makes a list in the shape of a real keyword file. Entries 0, 3, 6 and so on are not visible and
// the others are, so both booleans occur; the four keys repeat in each entry while the texts
// differ by their number.
std::string keywordList(int entries) {
  std::string body = "<dict>\n\t<key>CustomKeywords</key>\n\t<array>\n";
  for (int i = 0; i < entries; ++i) {
    const std::string n = std::to_string(i);
    body += "\t\t<dict>\n\t\t\t<key>AlbumID</key>\n\t\t\t<string>qz.album." + n +
            "</string>\n\t\t\t<key>Deletable</key>\n\t\t\t<true/>\n\t\t\t<key>Keyword</key>\n"
            "\t\t\t<string>Keyword " +
            n + "</string>\n\t\t\t<key>Visible</key>\n\t\t\t<" + (i % 3 == 0 ? "false" : "true") +
            "/>\n\t\t</dict>\n";
  }
  return body + "\t</array>\n\t<key>Language</key>\n\t<string>de</string>\n</dict>";
}

// The table does not say whether a case is accepted or refused, only that both paths agree. A new
// case therefore needs no expected result, but a mistake common to both paths would not show here.
TEST(APlainListReader, GivesWhatTheGeneralPathGivesOrRefusesAlike) {
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"a keyword list", doc(keywordList(50))},
      // Keys and values whose texts repeat (made once and shared).
      {"repeated keys and values",
       doc("<array><dict><key>Keyword</key><string>Sun</string><key>Localized</key>"
           "<string>Sun</string></dict><dict><key>Keyword</key><string>Sun</string>"
           "<key>Localized</key><string>Keyword</string><key>Sun</key><string>Sun</string>"
           "</dict><string>Sun</string><string></string><string/><string>sun</string></array>")},
      {"a repeated key that is no XML text", doc("<array><dict><key>a&#1;</key><true/></dict>"
                                                 "<dict><key>a&#1;</key><true/></dict></array>")},
      {"a repeated value that is no XML text",
       doc("<array><string>a&#1;</string><string>a&#1;</string></array>")},
      {"an empty dictionary", doc("<dict/>")},
      {"an empty dictionary written open", doc("<dict></dict>")},
      {"an empty array", doc("<array/>")},
      {"an empty string", doc("<string></string>")},
      {"a self-closed string", doc("<string/>")},
      {"spaces and line ends inside a string", doc("<string>  a \n\t b  </string>")},
      {"only white space in a string", doc("<string> \n </string>")},
      {"white space in a key", doc("<dict><key> k </key><true/></dict>")},
      {"predefined entities", doc("<string>&lt;a&gt; &amp; &quot;b&quot; &apos;</string>")},
      {"character references", doc("<string>&#x263A;&#9731;&#65;</string>")},
      {"a carriage return by reference", doc("<string>a&#13;b</string>")},
      {"non-ASCII text", doc("<array><string>Stra\xc3\x9f"
                             "e \xe2\x98\x80 \xf0\x9f\x98\x80</string>"
                             "<string>\xe2\x84\xaa"
                             "elvin \xc4\xb0</string></array>")},
      {"booleans written open", doc("<array><true></true><false> </false></array>")},
      {"comments between values", doc("<array><!-- a --><true/><!-- b --></array>")},
      {"a byte-order mark", "\xEF\xBB\xBF" + doc("<string>x</string>")},
      {"no declaration", "<plist><string>x</string></plist>"},
      {"nested containers", doc("<dict><key>a</key><array><dict><key>b</key><array><string>c"
                                "</string></array></dict></array></dict>")},
      {"a duplicate key", doc("<dict><key>a</key><true/><key>a</key><false/></dict>")},
      {"a duplicate key by reference",
       doc("<dict><key>a</key><true/><key>&#97;</key><true/></dict>")},
      {"ill-formed UTF-8", doc("<string>a\xff</string>")},
      {"an encoded surrogate", doc("<key>\xed\xa0\x80</key>")},
      {"U+FFFE in a string", doc("<string>\xef\xbf\xbe</string>")},
      {"U+FFFF in a key", doc("<dict><key>\xef\xbf\xbf</key><true/></dict>")},
      {"a control character", doc("<string>\x01</string>")},
      {"text in an array", doc("<array>x</array>")},
      {"a truncated list", kHead + "<array><string>a</string>"},
      {"a second value", doc("<true/><false/>")},
      {"a key without value", doc("<dict><key>a</key></dict>")},
      {"an element of another kind beside plain ones",
       doc("<dict><key>n</key><integer>7</integer><key>s</key><string>x</string></dict>")},
      {"a real, a date and data", doc("<array><real>2.5</real><date>2020-05-17T12:30:15Z</date>"
                                      "<data>QUJD</data></array>")},
      {"CDATA in a string", doc("<string><![CDATA[<a>]]></string>")},
      {"a comment inside a string", doc("<string>a<!-- x -->b</string>")},
      {"an attribute on a string", doc("<string id=\"1\">x</string>")},
  };
  // The name is passed along so that a failure tells which text the paths disagree on.
  for (const auto &c : cases) {
    expectSameAsParser(c.name, c.text);
  }
}

// Equal results do not show which path made them, so this test asks the reader directly. It has
// three answers: it read the list, the list is refused, or the general path has to decide.
TEST(APlainListReader, TakesPlainListsAndLeavesTheRestToTheParser) {
  using qz::plist::XMLRead;
  EXPECT_EQ(readerOutcome(doc(keywordList(1000))), XMLRead::Read);
  // One integer among plain elements is enough to hand over the whole list, since the reader makes
  // no numbers.
  EXPECT_EQ(readerOutcome(doc("<dict><key>a</key><integer>1</integer></dict>")),
            XMLRead::NeedsParser);
  EXPECT_EQ(readerOutcome(doc("<string><![CDATA[x]]></string>")), XMLRead::NeedsParser);
  // A duplicate key is wrong on either path, even with equal values, so the reader refuses it
  // itself and does not hand it on.
  EXPECT_EQ(readerOutcome(doc("<dict><key>a</key><true/><key>a</key><true/></dict>")),
            XMLRead::Refused);
  // The dictionary is well formed, but it has no plist element around it.
  EXPECT_EQ(readerOutcome("<dict><key>a</key><true/></dict>"), XMLRead::Refused);
}

TEST(APlainListReader, BoundsNestingAsTheGeneralPathDoes) {
  constexpr int kMax = QZPropertyListMaxDepth;
  // Depths on both sides of the limit, because a limit that is off by one in one path shows only
  // next to it.
  for (const int depth : {kMax - 1, kMax, kMax + 1, kMax + 2}) {
    std::string body;
    for (int i = 0; i < depth; ++i) {
      body += i % 2 == 0 ? "<array>" : "<dict><key>k</key>";
    }
    // Walks back from the innermost level so that the tags close in reverse order; the parity test
    // must be the same as in the loop above.
    for (int i = depth - 1; i >= 0; --i) {
      body += i % 2 == 0 ? "</array>" : "</dict>";
    }
    expectSameAsParser("nesting " + std::to_string(depth), doc(body));
  }
}

}  // namespace

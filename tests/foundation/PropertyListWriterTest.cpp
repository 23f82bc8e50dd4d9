// The XML writer that writes plain lists (dictionaries, arrays, strings,
// booleans) in one pass, against the general path through libplist: for
// every list both give the same bytes or both refuse, and what is written
// reads back in Python's plistlib as the list it was.
#include "PropertyListCodec_p.h"
#include "TestSupport.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFData.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFRef.h"
#include "corefoundation/CFString.h"
#include "corefoundation/CFURL.h"
#include "corefoundation/PropertyList.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using Any = qz::CFRef<CFTypeRef>;

// makeString's result owns a CFStringRef. release gives up that reference and adopt takes it over
// as a plain CFTypeRef, so the retain count stays balanced and strings can sit beside other kinds
// in one vector.
Any s(std::string_view utf8) {
  return Any::adopt(qz::makeString(utf8).release());
}

// Builds a string from raw UTF-16 code units, which lets a test hold lone surrogates such as
// 0xD83D that well-formed UTF-8 cannot express, and a NUL in the middle, since the length is
// passed explicitly.
Any units(const std::vector<UniChar> &chars) {
  return Any::adopt(
      CFStringCreateWithCharacters(nullptr, chars.data(), static_cast<CFIndex>(chars.size())));
}

// The two boolean constants are shared objects that no Create call handed over, so they are
// retained. Adopting them would later release a reference that was never taken.
Any boolean(bool value) {
  return Any::retain(value ? kCFBooleanTrue : kCFBooleanFalse);
}

Any integer(int64_t value) {
  return Any::adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
}

// The type callbacks make the array retain its items, so the temporaries in the caller's braces
// may go away once this returns. An empty vector gives an empty array.
Any arrayOf(const std::vector<Any> &items) {
  auto array = qz::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const auto &item : items) {
    CFArrayAppendValue(array.get(), item.get());
  }
  return Any::adopt(array.release());
}

// Keys are compared with CFEqual through the type callbacks, so a repeated key would replace the
// earlier value instead of adding an entry. Keys may be of any type, which the refusal cases use
// for a number as key.
Any dictOf(const std::vector<std::pair<Any, Any>> &pairs) {
  auto dict = qz::adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks));
  for (const auto &[key, value] : pairs) {
    CFDictionarySetValue(dict.get(), key.get(), value.get());
  }
  return Any::adopt(dict.release());
}

// A keyword list as the handler stores it, with its Python form.
std::pair<Any, std::string> keywordList(int entries) {
  std::vector<Any> list;
  std::string python = "{'CustomKeywords': [";
  for (int i = 0; i < entries; ++i) {
    const std::string n = std::to_string(i);
    // Every third entry is hidden, starting with the first: 0 is False, 1 and 2 are True, 3 is
    // False. Both boolean values thus occur in one list.
    const bool visible = i % 3 != 0;
    list.push_back(dictOf({{s("AlbumID"), s("qz.album." + n)},
                           {s("Deletable"), boolean(true)},
                           {s("Keyword"), s("Keyword " + n)},
                           {s("LocalizedName"), s("Schl\xc3\xbcsselwort " + n)},
                           {s("Visible"), boolean(visible)}}));
    // This must mirror the dictionary above key for key. The umlaut is written as a Python escape,
    // so the expression stays ASCII. The comma after the last entry is valid Python, and with no
    // entries the list closes as [].
    python += "{'AlbumID': 'qz.album." + n + "', 'Deletable': True, 'Keyword': 'Keyword " + n +
              "', 'LocalizedName': 'Schl\\u00fcsselwort " + n +
              "', 'Visible': " + (visible ? "True" : "False") + "},";
  }
  return {dictOf({{s("CustomKeywords"), arrayOf(list)}, {s("Language"), s("de")}}),
          python + "], 'Language': 'de'}"};
}

// Wraps a string in depth containers, innermost an array, then a dictionary, and so on. For
// example, nested(2) is {'k': ['deep']} and nested(3) is [{'k': ['deep']}]. The outermost
// container is therefore an array exactly when depth is odd, which the Python form of the limit
// case relies on.
Any nested(int depth) {
  Any inner = s("deep");
  for (int i = 0; i < depth; ++i) {
    inner = i % 2 == 0 ? arrayOf({inner}) : dictOf({{s("k"), inner}});
  }
  return inner;
}

// The outcome of one writer. The tests compare bytes only where ok is true, so what a refused list
// leaves in them does not matter.
struct Written {
  bool ok = false;
  std::string bytes;
};

Written writeOnePass(CFTypeRef plist) {
  Written w;
  w.ok = qz::plist::writeXML(plist, w.bytes);
  return w;
}

Written writeThroughLibplist(CFTypeRef plist) {
  Written w;
  w.ok = qz::plist::writeXMLWithLibplist(plist, w.bytes);
  return w;
}

// What plistlib reads from bytes equals the Python value expected (given on
// its input: a keyword list's is longer than one argument may be).
void expectPlistlibReads(const std::string &bytes, const std::string &expected) {
  // The directory object has to stay in scope until the command has run, because Python opens the
  // file by its path.
  const qz::test::TempDir dir("qzplistwrite");
  const std::string path = dir.makeFile("list.plist", bytes);
  // The path travels as sys.argv[1] and the expected expression on standard input, where eval
  // turns it into a value. On a mismatch the script prints the first 2000 characters of what it
  // read in place of "same", so the failing check on the output shows them. If plistlib cannot
  // parse the bytes, the exit code is not zero and the traceback is attached.
  const qz::test::CommandResult answer =
      qz::test::runCommand({qz::test::python3(), "-c",
                            "import plistlib, sys\n"
                            "v = plistlib.loads(open(sys.argv[1], 'rb').read())\n"
                            "print('same' if v == eval(sys.stdin.read()) else repr(v)[:2000])\n",
                            path},
                           {}, expected);
  EXPECT_EQ(answer.exitCode, 0) << answer.err;
  EXPECT_EQ(answer.out, "same\n");
}

TEST(APlainListWriter, WritesTheBytesLibplistWritesAndPlistlibReadsThemBack) {
  auto [keywords, keywordsPython] = keywordList(1000);
  // Each row pairs a list with a Python expression for the same value. The carriage return row
  // needs character references to pass, since an XML parser turns a raw one into a line feed. The
  // row on UTF-8's lengths sits on the boundaries: 0x7F takes one byte, 0x80 and 0x7FF two, 0x800
  // three, while 0xD7FF and 0xE000 enclose the surrogates.
  const struct {
    const char *name;
    Any plist;
    std::string python;
  } cases[] = {
      {"a keyword list", keywords, keywordsPython},
      {"a string at the top", s("top"), "'top'"},
      {"true at the top", boolean(true), "True"},
      {"false at the top", boolean(false), "False"},
      {"an empty array", arrayOf({}), "[]"},
      {"an empty dictionary", dictOf({}), "{}"},
      {"an empty string and an empty key", dictOf({{s(""), s("")}}), "{'': ''}"},
      {"empty containers inside", arrayOf({arrayOf({}), dictOf({}), arrayOf({arrayOf({})})}),
       "[[], {}, [[]]]"},
      {"nesting both ways",
       dictOf({{s("a"), arrayOf({dictOf({{s("b"), arrayOf({s("c"), boolean(false)})}})})}}),
       "{'a': [{'b': ['c', False]}]}"},
      {"the markup characters", arrayOf({s("a&b<c>d"), s("&amp;"), s("<<>>&&"), s("]]>")}),
       "['a&b<c>d', '&amp;', '<<>>&&', ']]>']"},
      {"quotes and apostrophes", dictOf({{s("\"k'"), s("\"v'")}}), "{'\"k\\'': '\"v\\''}"},
      {"markup characters in a key", dictOf({{s("<k&>"), boolean(true)}}), "{'<k&>': True}"},
      {"tab, line feed and carriage return", arrayOf({s("a\tb\nc\rd"), s("\r\n"), s("\r")}),
       "['a\\tb\\nc\\rd', '\\r\\n', '\\r']"},
      {"white space only", arrayOf({s(" "), s("\n\t "), s("  x  ")}), "[' ', '\\n\\t ', '  x  ']"},
      {"two- and three-byte UTF-8",
       arrayOf({s("Stra\xc3\x9f"
                  "e"),
                s("\xe2\x98\x80 \xe2\x84\xaa"), s("\xef\xbf\xbd\xef\xbf\xbc")}),
       "['Stra\\u00dfe', '\\u2600 \\u212a', '\\ufffd\\ufffc']"},
      {"astral characters",
       dictOf({{s("\xf0\x9f\x98\x80"), s("a\xf0\x9f\x98\x80\xf4\x8f\xbf\xbd")}}),
       "{'\\U0001f600': 'a\\U0001f600\\U0010fffd'}"},
      {"the edges of UTF-8's lengths", units({0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD}),
       "'\\x7f\\x80\\u07ff\\u0800\\ud7ff\\ue000\\ufffd'"},
      {"a long string", s(std::string(100000, 'x') + "&"), "'x' * 100000 + '&'"},
      {"nesting at the limit", nested(QZPropertyListMaxDepth),
       "(lambda f: f(f, " + std::to_string(QZPropertyListMaxDepth) +
           "))(lambda f, d: 'deep' if d == 0 else ([f(f, d - 1)] if d % 2 == 1 else "
           "{'k': f(f, d - 1)}))"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Written ours = writeOnePass(c.plist.get());
    const Written general = writeThroughLibplist(c.plist.get());
    // Checked first, so that a list libplist itself refuses is told apart from a failure of the
    // one-pass writer. Either assertion ends the whole test, and later rows do not run.
    ASSERT_TRUE(general.ok);
    ASSERT_TRUE(ours.ok);
    EXPECT_EQ(ours.bytes, general.bytes);
    expectPlistlibReads(ours.bytes, c.python);
  }
}

// Lists of other kinds go through libplist whole, even when the writer has
// written much of them before it meets the other kind; lists that cannot be
// carried are refused by both.
TEST(APlainListWriter, LeavesOtherKindsToLibplistAndRefusesAlike) {
  const UInt8 bytes[] = {1, 2, 3};
  const Any data = Any::adopt(CFDataCreate(nullptr, bytes, 3));
  const Any url =
      Any::adopt(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/tmp"), kCFURLPOSIXPathStyle, true));
  // carried states the expected answer outright, so two writers that are wrong in the same way
  // still fail. Among the surrogate rows, a high one is tried both at the end of a string and
  // before an ordinary letter, as these are two different ways to lack its partner.
  const struct {
    const char *name;
    Any plist;
    bool carried;
  } cases[] = {
      {"an integer deep in a keyword list",
       dictOf({{s("CustomKeywords"),
                arrayOf({dictOf({{s("Keyword"), s("a")}}),
                         dictOf({{s("Keyword"), s("b")}, {s("Count"), integer(7)}})})}}),
       true},
      {"an integer at the top", integer(-5), true},
      {"data last in an array", arrayOf({s("x"), boolean(true), data}), true},
      {"a control character", arrayOf({s("ok"), s("a\x01")}), false},
      {"NUL", arrayOf({units({'a', 0, 'b'})}), false},
      {"an unpaired high surrogate", arrayOf({units({'a', 0xD83D})}), false},
      {"a high surrogate before a letter", arrayOf({units({0xD83D, 'a'})}), false},
      {"an unpaired low surrogate", dictOf({{units({0xDE00}), s("v")}}), false},
      {"U+FFFE", arrayOf({units({0xFFFE})}), false},
      {"U+FFFF in a key", dictOf({{units({0xFFFF}), boolean(true)}}), false},
      {"a key that is no string", dictOf({{integer(1), s("v")}}), false},
      {"an object of another type", arrayOf({url}), false},
      {"nesting past the limit", nested(QZPropertyListMaxDepth + 1), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Written ours = writeOnePass(c.plist.get());
    const Written general = writeThroughLibplist(c.plist.get());
    // These are expectations, not assertions, so one wrong answer does not keep the remaining rows
    // from running.
    EXPECT_EQ(general.ok, c.carried);
    EXPECT_EQ(ours.ok, c.carried);
    // Equal bytes also show that nothing written before the other kind was met remains in the
    // output. In the first row, the dictionary with Keyword 'a' precedes the one that holds the
    // integer 7.
    if (ours.ok && general.ok) {
      EXPECT_EQ(ours.bytes, general.bytes);
    }
  }
}

}  // namespace

// Property lists against an independent reader and writer (python3's
// plistlib), damaged and hostile inputs, and the limits both ways.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "FoundationTestUtil.h"
#include "TestSupport.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFData.h"
#include "corefoundation/CFDate.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFURL.h"
#include "corefoundation/PropertyList.h"

namespace qz::test {
namespace {

using Any = CFRef<CFTypeRef>;

// Gives null when the bytes are refused. The length is passed along, so binary lists with NUL
// bytes arrive whole.
Any parse(const std::string &bytes) {
  return Any::adopt(QZPropertyListCreateWithData(reinterpret_cast<const UInt8 *>(bytes.data()),
                                                 static_cast<CFIndex>(bytes.size())));
}

// An empty string stands for a refusal to write. It cannot be mistaken for a result, as a written
// list has at least its XML header.
std::string xmlOf(CFTypeRef plist) {
  auto data = adopt(QZPropertyListCreateXMLData(plist));
  if (!data) {
    return {};
  }
  return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data.get())),
                     static_cast<size_t>(CFDataGetLength(data.get())));
}

// The result is borrowed: it lives as long as the dictionary does, and it is null when the key is
// missing.
const void *valueFor(CFTypeRef dictionary, const char *key) {
  EXPECT_EQ(CFGetTypeID(dictionary), CFDictionaryGetTypeID());
  return CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary), str(key).get());
}

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void. value starts
// at 0, so a failed conversion still returns something defined.
int64_t int64Of(const void *number) {
  int64_t value = 0;
  EXPECT_EQ(CFGetTypeID(number), CFNumberGetTypeID());
  CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, &value);
  return value;
}

// Hides the string type behind Any, so that strings, numbers and containers can stand together in
// the lists passed to arrayOf and dictionaryOf.
Any s(const std::string &utf8) { return Any::adopt(str(utf8).release()); }

Any number(int64_t value) {
  return Any::adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
}
// Values from 2^63 up do not fit number() above: there 2^63 would come out as the smallest
// negative integer.
Any unsignedNumber(uint64_t value) {
  return Any::adopt(CFNumberCreate(nullptr, kQZNumberUInt64Type, &value));
}

// The array retains each value, so the vector can be a temporary. An empty vector gives an empty
// array.
Any arrayOf(const std::vector<Any> &values) {
  auto array = adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const Any &value : values) {
    CFArrayAppendValue(array.get(), value.get());
  }
  return Any::adopt(array.release());
}

// Takes a vector of pairs, not a map, because the tests also check the order of the keys and a map
// would sort them. A key given twice would keep only its last value.
Any dictionaryOf(const std::vector<std::pair<std::string, Any>> &entries) {
  auto dictionary = adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks));
  for (const auto &[key, value] : entries) {
    CFDictionarySetValue(dictionary.get(), str(key).get(), value.get());
  }
  return Any::adopt(dictionary.release());
}

// Arrays nested depth deep (depth 1 is one empty array).
Any nestedArrays(int depth) {
  // The innermost array already counts as depth 1, so the loop wraps it depth - 1 times. Each new
  // array retains the one inside it before inner is replaced.
  Any inner = arrayOf({});
  for (int i = 1; i < depth; ++i) {
    inner = arrayOf({inner});
  }
  return inner;
}

// Builds the text in loops, so even a depth of 100000 costs this side nothing but length.
// nestedXML(2) holds one empty array inside another, the same tree as nestedArrays(2).
std::string nestedXML(int depth) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  for (int i = 0; i < depth; ++i) {
    xml += "<array>";
  }
  for (int i = 0; i < depth; ++i) {
    xml += "</array>";
  }
  return xml + "</plist>\n";
}

// A binary list of count objects; refs[i] are the references of object i
// (an array), the top object is 0. Offsets and references are 4 bytes.
std::string binaryArrays(const std::vector<std::vector<uint32_t>> &refs) {
  // For {{1, 1}, {}} object 0 starts at 8 and takes 9 bytes, object 1 starts at 17 and takes 1,
  // the offset table starts at 18 with 8 bytes, and the trailer of 32 makes 58 in all. References
  // are written unchecked, so the tests can make cycles and references to objects that do not
  // exist.
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  // Writes the highest byte first: 258 in 4 bytes becomes 00 00 01 02.
  auto bigEndian = [&out](uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) {
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  };
  for (const auto &children : refs) {
    // Must be noted before the marker is written, as the table points to the first byte of each
    // object.
    offsets.push_back(out.size());
    // The low half of the marker holds the count, so two children give 0xA2. The value 15 there
    // means that the count follows as an integer object of its own, which is why 15 children
    // already take the other branch.
    if (children.size() < 15) {
      out.push_back(static_cast<char>(0xA0 | children.size()));
    } else {
      out.push_back(static_cast<char>(0xAF));
      out.push_back(static_cast<char>(0x12));
      bigEndian(children.size(), 4);
    }
    for (uint32_t child : children) {
      bigEndian(child, 4);
    }
  }
  // Taken before the table itself is written, since the trailer has to name where the table
  // starts.
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) {
    bigEndian(offset, 4);
  }
  // The trailer has a fixed size of 32 bytes, and a reader finds it from the end of the data: 6
  // zero bytes, two sizes, then the object count, the top object and the table offset with 8 bytes
  // each.
  out.append(6, '\0');
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  bigEndian(refs.size(), 8);
  bigEndian(0, 8);
  bigEndian(table, 8);
  return out;
}

// --- The independent writer ---------------------------------------------------

const char *const kSampleScript = R"PY(
import datetime, plistlib, sys
sample = {
    "text": "Strand \u2600 \u65e5\u672c \U0001F600 <&>",
    "answer": 42,
    "negative": -7,
    "smallest": -2**63,
    "largest": 2**63 - 1,
    "huge": 2**64 - 1,
    "real": 2.5,
    "yes": True,
    "no": False,
    "when": datetime.datetime(2020, 5, 17, 12, 30, 15),
    "before": datetime.datetime(1990, 1, 2, 3, 4, 5),
    "bytes": bytes([0, 1, 255]),
    "list": ["a", {"inner": [1, 2]}, []],
    "empty": {},
}
fmt = plistlib.FMT_BINARY if sys.argv[1] == "binary" else plistlib.FMT_XML
with open(sys.argv[2], "wb") as f:
    plistlib.dump(sample, f, fmt=fmt, sort_keys=False)
)PY";

class APropertyList : public ::testing::Test {
protected:
  // gtest makes a new fixture for each test, so each gets its own directory and files cannot leak
  // from one test into the next.
  TempDir dir_{"plist"};
};

// The same sample goes through the XML and the binary form, and both must give the same objects.
// Whatever fails names its form through SCOPED_TRACE.
TEST_F(APropertyList, ReadsWhatPlistlibWritesInBothForms) {
  for (const std::string format : {"xml", "binary"}) {
    SCOPED_TRACE(format);
    const std::string path = dir_ / ("sample-" + format + ".plist");
    const CommandResult written = runCommand({python3(), "-c", kSampleScript, format, path});
    ASSERT_EQ(written.exitCode, 0) << written.err;

    auto plist = adopt(QZDictionaryCreateWithContentsOfFile(str(path).get()));
    ASSERT_TRUE(plist) << "our reader refused plistlib's " << format << " file";
    EXPECT_EQ(text(valueFor(plist.get(), "text")),
              "Strand \u2600 \u65e5\u672c \U0001F600 <&>");
    EXPECT_EQ(int64Of(valueFor(plist.get(), "answer")), 42);
    EXPECT_EQ(int64Of(valueFor(plist.get(), "negative")), -7);
    EXPECT_EQ(int64Of(valueFor(plist.get(), "smallest")), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(int64Of(valueFor(plist.get(), "largest")), std::numeric_limits<int64_t>::max());
    // 2^64 - 1 fits no signed type, so the number must say that it is unsigned and be read with
    // the unsigned type.
    const auto huge = static_cast<CFNumberRef>(valueFor(plist.get(), "huge"));
    ASSERT_TRUE(QZNumberIsUnsigned64(huge));
    uint64_t hugeValue = 0;
    CFNumberGetValue(huge, kQZNumberUInt64Type, &hugeValue);
    EXPECT_EQ(hugeValue, std::numeric_limits<uint64_t>::max());
    double real = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(valueFor(plist.get(), "real")),
                     kCFNumberFloat64Type, &real);
    EXPECT_EQ(real, 2.5);
    // Compares pointers: the two booleans are shared constants, so the reader must return those
    // very objects and not merely equal ones.
    EXPECT_EQ(valueFor(plist.get(), "yes"), kCFBooleanTrue);
    EXPECT_EQ(valueFor(plist.get(), "no"), kCFBooleanFalse);
    // Absolute times count seconds from the start of 2001 in UTC. 17 May 2020 is 7076 days later,
    // 611366400 s, and 12:30:15 adds 45015 to give 611411415.
    EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(valueFor(plist.get(), "when"))),
              611411415.0);
    // A date before 2001 is negative: 2 January 1990 lies 4017 days before, -347068800 s, and
    // 03:04:05 adds 11045, which gives -347057755.
    EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(valueFor(plist.get(), "before"))),
              -347057755.0);
    const auto bytes = static_cast<CFDataRef>(valueFor(plist.get(), "bytes"));
    ASSERT_EQ(CFDataGetLength(bytes), 3);
    // The byte 255 has to come out as it went in, neither cut by a text conversion nor turned
    // negative.
    EXPECT_EQ(CFDataGetBytePtr(bytes)[2], 255);
    const auto list = static_cast<CFArrayRef>(valueFor(plist.get(), "list"));
    ASSERT_EQ(CFArrayGetCount(list), 3);
    const void *inner = valueFor(CFArrayGetValueAtIndex(list, 1), "inner");
    EXPECT_EQ(int64Of(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(inner), 1)), 2);
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(valueFor(plist.get(), "empty"))),
              0);
    // Keys keep the file's order.
    const void *firstKey = nullptr;
    // The vector must have room for every key before the call, which fills it without checking its
    // size. Null in place of the values means that only the keys are wanted.
    std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(plist.get())));
    CFDictionaryGetKeysAndValues(plist.get(), keys.data(), nullptr);
    firstKey = keys.front();
    EXPECT_EQ(text(firstKey), "text");
  }
}

TEST_F(APropertyList, WritesWhatPlistlibReadsBackEqual) {
  // The length is given because the bytes begin with a NUL, where a C string would end.
  auto bytes = Any::adopt(CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>("\0\x01\xff"), 3));
  auto when = Any::adopt(CFDateCreate(nullptr, 611411415.0));
  auto before = Any::adopt(CFDateCreate(nullptr, -347057755.0));
  double half = 0.5;
  auto real = Any::adopt(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
  // The text holds the characters that XML treats specially. An XML reader turns a raw carriage
  // return into a line feed, so it survives only when it is written as a character reference. 2^63
  // is there as the first value that needs the unsigned type.
  Any plist = dictionaryOf({
      {"text", s("Tab\tLF\nCR\r \u00e9\u2600\U0001F600 <&>\"'")},
      {"negative", number(-7)},
      {"smallest", number(std::numeric_limits<int64_t>::min())},
      {"huge", unsignedNumber(std::numeric_limits<uint64_t>::max())},
      {"top bit", unsignedNumber(uint64_t{1} << 63)},
      {"real", real},
      {"yes", Any::retain(kCFBooleanTrue)},
      {"when", when},
      {"before", before},
      {"bytes", bytes},
      {"list", arrayOf({s("a"), dictionaryOf({{"k", number(1)}}), arrayOf({})})},
  });
  const std::string path = dir_ / "ours.plist";
  ASSERT_TRUE(QZPropertyListWriteToFile(plist.get(), str(path).get(), true));

  const std::string content = readFile(path);
  // rfind with position 0 can match only at the very start, so this tests for a prefix without
  // searching the whole file.
  EXPECT_EQ(content.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                          "\"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">",
                          0),
            0u)
      << content.substr(0, 200);
  // Python compares dictionaries without regard to order, hence the second comparison of the key
  // lists. When something differs the script prints what it read, and the check below then shows
  // it.
  const CommandResult result = runCommand(
      {python3(), "-c",
       "import datetime, plistlib, sys\n"
       "got = plistlib.load(open(sys.argv[1], 'rb'))\n"
       "want = {'text': 'Tab\\tLF\\nCR\\r \\u00e9\\u2600\\U0001F600 <&>\"\\'',\n"
       " 'negative': -7, 'smallest': -2**63, 'huge': 2**64 - 1, 'top bit': 2**63,\n"
       " 'real': 0.5, 'yes': True,\n"
       " 'when': datetime.datetime(2020, 5, 17, 12, 30, 15),\n"
       " 'before': datetime.datetime(1990, 1, 2, 3, 4, 5),\n"
       " 'bytes': bytes([0, 1, 255]), 'list': ['a', {'k': 1}, []]}\n"
       "print('same' if got == want and list(got) == list(want) else repr(got))\n",
       path});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "same\n");

  // And our own reader gives back an equal tree.
  auto again = adopt(QZPropertyListCreateWithContentsOfFile(str(path).get()));
  ASSERT_TRUE(again);
  EXPECT_TRUE(CFEqual(again.get(), plist.get()));
}

// Each integer crosses four ways: written here and read by plistlib, written here and read here,
// and written by plistlib as XML and as binary. The first column is Python source that is pasted
// into the scripts, so it must be an expression with the same value as the other columns.
TEST_F(APropertyList, KeepsTheSignOfEveryIntegerBothWays) {
  const struct {
    const char *python;
    int64_t value;
    bool unsigned64;
    uint64_t unsignedValue;
  } cases[] = {
      {"0", 0, false, 0},
      {"-1", -1, false, 0},
      {"-2**63", std::numeric_limits<int64_t>::min(), false, 0},
      {"2**63 - 1", std::numeric_limits<int64_t>::max(), false, 0},
      {"2**63", 0, true, uint64_t{1} << 63},
      {"2**64 - 1", 0, true, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.python);
    // The signed column counts only when unsigned64 is false and the unsigned column only when it
    // is true; the other one is a filler.
    Any value = c.unsigned64 ? unsignedNumber(c.unsignedValue) : number(c.value);
    // Ours, read back by plistlib and by us.
    const std::string ours = dir_ / "int-ours.plist";
    // The number is wrapped in an array, which is why all readers below take element 0.
    ASSERT_TRUE(QZPropertyListWriteToFile(arrayOf({value}).get(), str(ours).get(), true));
    const CommandResult check = runCommand(
        {python3(), "-c",
         std::string("import plistlib, sys\nv = plistlib.load(open(sys.argv[1], 'rb'))[0]\n"
                     "print('same' if v == ") +
             c.python + " else v)\n",
         ours});
    EXPECT_EQ(check.out, "same\n") << check.err;
    auto back = adopt(QZPropertyListCreateWithContentsOfFile(str(ours).get()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(back.get()), 0),
                        value.get()));
    // plistlib's, in both forms, read by us.
    for (const std::string format : {"FMT_XML", "FMT_BINARY"}) {
      const std::string theirs = dir_ / "int-theirs.plist";
      const CommandResult wrote = runCommand(
          {python3(), "-c",
           std::string("import plistlib, sys\nplistlib.dump([") + c.python +
               "], open(sys.argv[1], 'wb'), fmt=plistlib." + format + ")\n",
           theirs});
      ASSERT_EQ(wrote.exitCode, 0) << wrote.err;
      auto read = adopt(QZPropertyListCreateWithContentsOfFile(str(theirs).get()));
      ASSERT_TRUE(read) << format;
      const auto got = static_cast<CFNumberRef>(
          CFArrayGetValueAtIndex(static_cast<CFArrayRef>(read.get()), 0));
      // Compares the kind as well as the value: 2^63 - 1 must stay signed and 2^63, one more, must
      // be unsigned, whichever form it came from.
      EXPECT_EQ(QZNumberIsUnsigned64(got), c.unsigned64) << format;
      EXPECT_TRUE(CFEqual(got, value.get())) << format;
    }
  }
}

TEST_F(APropertyList, RefusesDamagedAndNotQuitePropertyListInput) {
  // Has no DOCTYPE, so the cases also show that a list is accepted without one. Each case closes
  // the plist element itself, except the one that is cut off on purpose.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"plain text", "hello"},
      {"truncated XML", head + "<dict><key>a</key><string>b</string>"},
      {"mismatched tags", head + "<array></dict></plist>"},
      {"a bare dict without plist", "<dict><key>a</key><string>x</string></dict>"},
      {"a second root value", head + "<string>a</string><string>b</string></plist>"},
      {"a second root element", head + "<string>a</string></plist><plist><true/></plist>"},
      {"an empty plist element", head + "</plist>"},
      {"a duplicate key", head + "<dict><key>a</key><true/><key>a</key><false/></dict></plist>"},
      {"a duplicate key spelled differently",
       head + "<dict><key>ab</key><true/><key>&#97;b</key><false/></dict></plist>"},
      {"an integer with trailing text", head + "<integer>12abc</integer></plist>"},
      {"an integer too large", head + "<integer>18446744073709551616</integer></plist>"},
      {"a negative integer too small", head + "<integer>-9223372036854775809</integer></plist>"},
      {"a real that is not a number", head + "<real>1.5x</real></plist>"},
      {"ill-formed UTF-8 in a string", head + "<string>a\xff\xfe</string></plist>"},
      {"an overlong UTF-8 form", head + "<string>\xc0\xaf</string></plist>"},
      {"ill-formed UTF-8 in a key",
       head + "<dict><key>\xed\xa0\x80</key><true/></dict></plist>"},
      {"a raw control character", head + "<string>a\x01</string></plist>"},
      {"a control character reference", head + "<string>a&#1;</string></plist>"},
      {"an unknown entity", head + "<string>&nbsp;</string></plist>"},
      {"an internal DTD subset",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x \"y\">]><plist><string>&x;"
       "</string></plist>"},
      {"text inside a container", head + "<array>loose</array></plist>"},
      {"a key without its value", head + "<dict><key>a</key></dict></plist>"},
      {"a key where a value belongs", head + "<dict><key>a</key><key>b</key></dict></plist>"},
      {"a value where a key belongs", head + "<dict><string>x</string><true/></dict></plist>"},
      {"a key outside a dictionary", head + "<array><key>a</key></array></plist>"},
      {"an unknown element", head + "<array><foo/></array></plist>"},
      {"a value inside a string", head + "<string><true/></string></plist>"},
      {"text in a boolean", head + "<true>yes</true></plist>"},
      {"data that is not base64", head + "<data>!!!</data></plist>"},
      {"data cut short", head + "<data>QUJD R</data></plist>"},
      {"a date of another shape", head + "<date>2020-05-17 12:30:15</date></plist>"},
      {"a month 13", head + "<date>2020-13-17T12:30:15Z</date></plist>"},
      {"a truncated binary list", std::string("bplist00\xd1\x01\x02", 11)},
      {"binary: references out of range", binaryArrays({{5}})},
      {"binary: an array that holds itself", binaryArrays({{0}})},
      {"binary: a cycle through two arrays", binaryArrays({{1}, {0}})},
  };
  // Uses EXPECT, so one accepted input does not hide the others behind it.
  for (const auto &c : cases) {
    EXPECT_FALSE(parse(c.bytes)) << c.name;
  }
  // The same checks let the well-formed neighbours through.
  EXPECT_TRUE(parse(head + "<dict><key>a</key><true/><key>b</key><false/></dict></plist>"));
  // White space around the digits is allowed; other characters after them, as in 12abc above, are
  // not.
  EXPECT_TRUE(parse(head + "<integer> -12 </integer></plist>"));
  EXPECT_TRUE(parse(head + "<string>&lt;&#x263A;&#9731;</string></plist>"));
  // Text that looks like a tag inside a comment or a CDATA section opens nothing, so the check may
  // not count it as an element.
  EXPECT_TRUE(parse(head + "<!-- <dict> --><array><string><![CDATA[<dict>]]></string></array></plist>"));
  // Keys must be unique only within one dictionary: the inner "a" does not clash with the outer
  // one.
  EXPECT_TRUE(parse(head + "<dict><key>a</key><true/><key>b</key><dict><key>a</key><true/></dict></dict></plist>"));
  // Two references to the same object are sharing and not a cycle, so remembering the objects seen
  // would be too strict; only an object that contains itself is refused.
  EXPECT_TRUE(parse(binaryArrays({{1, 1}, {}})));
  // Line ends and tabs inside data are skipped, so QUJD and RA== together give the four bytes
  // ABCD. In the refused neighbour "QUJD R" a single character is left over, which is not enough
  // for a byte.
  EXPECT_TRUE(parse(head + "<array><data>\n\tQUJD\n\tRA==\n</data><date>2020-05-17T12:30:15Z</date>"
                           "<true/><false></false><dict/></array></plist>"));
}

TEST_F(APropertyList, RefusesBinaryWithIllFormedTextOrUIDs) {
  const std::string path = dir_ / "patched.plist";
  const CommandResult wrote = runCommand(
      {python3(), "-c",
       "import plistlib, sys\n"
       "open(sys.argv[1], 'wb').write(plistlib.dumps(['abcd'], fmt=plistlib.FMT_BINARY))\n"
       "open(sys.argv[2], 'wb').write(plistlib.dumps([plistlib.UID(3)], fmt=plistlib.FMT_BINARY))\n",
       path, dir_ / "uid.plist"});
  ASSERT_EQ(wrote.exitCode, 0) << wrote.err;
  std::string bytes = readFile(path);
  // Shows that the file is good before it is patched, so that the refusal below can come only from
  // the changed byte.
  ASSERT_TRUE(parse(bytes));
  const size_t at = bytes.find("abcd");
  // The patch keeps the length, so the offsets stored in the file still hold.
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = '\xff';  // an ASCII string may not hold a byte above 127
  EXPECT_FALSE(parse(bytes));
  // plistlib can write a UID, yet the list as a whole is refused because of this one element.
  EXPECT_FALSE(adopt(QZPropertyListCreateWithContentsOfFile(str(dir_ / "uid.plist").get())));
}

TEST_F(APropertyList, RefusesBinaryDictionaryKeysTheParserWouldStopTheProcessOn) {
  // libplist asserts on a key that is no string, holds a NUL, or is UTF-16
  // it cannot convert: each must be refused before it gets there.
  const CommandResult wrote = runCommand(
      {python3(), "-c",
       "import plistlib, sys\n"
       "open(sys.argv[1], 'wb').write(plistlib.dumps({'ab': 1}, fmt=plistlib.FMT_BINARY))\n"
       "open(sys.argv[2], 'wb').write(plistlib.dumps({'\\u00e9\\u00e9': 1}, fmt=plistlib.FMT_BINARY))\n",
       dir_ / "ascii.plist", dir_ / "utf16.plist"});
  ASSERT_EQ(wrote.exitCode, 0) << wrote.err;
  const std::string ascii = readFile(dir_ / "ascii.plist");
  const std::string utf16 = readFile(dir_ / "utf16.plist");
  // Both files must parse as written, or the refusals below would prove nothing.
  ASSERT_TRUE(parse(ascii));
  ASSERT_TRUE(parse(utf16));
  // 0x52 is the marker of an ASCII string of two characters. The literal is split because a and b
  // are hex digits and would otherwise be read as part of the escape.
  const size_t key = ascii.find("\x52" "ab");
  // 0x62 marks a UTF-16 string of two units, here U+00E9 twice. The length of 5 is needed because
  // the bytes contain NULs.
  const size_t wide = utf16.find(std::string("\x62\x00\xe9\x00\xe9", 5));
  ASSERT_NE(key, std::string::npos);
  ASSERT_NE(wide, std::string::npos);
  std::string number = ascii;
  // The marker now announces a one-byte integer, so the 'a' after it is its value. The 'b' left
  // behind does no harm, since objects are found through the offset table.
  number[key] = '\x10';  // an integer where the key was
  std::string nul = ascii;
  nul[key + 1] = '\0';
  std::string surrogate = utf16;
  surrogate[wide + 1] = '\xd8';  // a high surrogate followed by U+00E9
  for (const auto &[name, bytes] : {std::pair{"a number as key", number}, std::pair{"a NUL in a key", nul},
                                    std::pair{"an unpaired surrogate in a key", surrogate}}) {
    EXPECT_FALSE(parse(bytes)) << name;
  }
}

TEST_F(APropertyList, BoundsNestingWhenReading) {
  // The parser would overflow its stack on these; they are refused first.
  EXPECT_FALSE(parse(nestedXML(100000)));
  // The limit itself is still allowed; one level more is refused.
  EXPECT_TRUE(parse(nestedXML(QZPropertyListMaxDepth)));
  EXPECT_FALSE(parse(nestedXML(QZPropertyListMaxDepth + 1)));

  // Object i refers to object i + 1 and the last one stays empty, so the tree has the same shape
  // as nestedXML(depth). The limit must come out the same in both forms.
  auto chain = [](size_t depth) {
    std::vector<std::vector<uint32_t>> refs(depth);
    for (size_t i = 0; i + 1 < depth; ++i) {
      refs[i] = {static_cast<uint32_t>(i + 1)};
    }
    return binaryArrays(refs);
  };
  EXPECT_FALSE(parse(chain(100000)));
  EXPECT_TRUE(parse(chain(QZPropertyListMaxDepth)));
  EXPECT_FALSE(parse(chain(QZPropertyListMaxDepth + 1)));

  // 64 levels of two references to the next level: a few hundred bytes that
  // a parser copying shared objects would expand to 2^64 values.
  std::vector<std::vector<uint32_t>> doubling(65);
  // Level 64 is left empty, so there is no cycle and the file is only 877 bytes long. The number
  // of paths doubles at each level, to 2 at level 1, 4 at level 2 and 2^64 at the last.
  for (uint32_t i = 0; i < 64; ++i) {
    doubling[i] = {i + 1, i + 1};
  }
  EXPECT_FALSE(parse(binaryArrays(doubling)));
}

// Writing has the same limit as reading, so a list that could be written can also be read back.
TEST_F(APropertyList, BoundsNestingWhenWriting) {
  EXPECT_FALSE(xmlOf(nestedArrays(QZPropertyListMaxDepth).get()).empty());
  EXPECT_TRUE(xmlOf(nestedArrays(QZPropertyListMaxDepth + 1).get()).empty());
  // Far beyond the limit, this must end in a refusal too and not in an exhausted stack.
  EXPECT_TRUE(xmlOf(nestedArrays(5000).get()).empty());
  const std::string path = dir_ / "deep.plist";
  EXPECT_FALSE(QZPropertyListWriteToFile(nestedArrays(5000).get(), str(path).get(), true));
  // The refusal has to come before the file is created: neither an empty nor a partial file may be
  // left.
  EXPECT_FALSE(fileExists(path));
}

TEST_F(APropertyList, RefusesToWriteWhatXMLCannotCarry) {
  // UniChar is a 16-bit unit, so a string can hold half of a surrogate pair. Such a string can be
  // made, but it has no valid UTF-8 form to write.
  const UniChar highAlone[] = {'a', 0xD83D};
  const UniChar lowAlone[] = {0xDE00, 'a'};
  const UniChar reversed[] = {0xDE00, 0xD83D};
  const UniChar nonCharacterFFFE[] = {0xFFFE};
  const UniChar nonCharacterFFFF[] = {0xFFFF};
  // The NUL stands in the middle, so code that stopped there would write "a" and lose the rest
  // unnoticed.
  const UniChar nul[] = {'a', 0, 'b'};
  const UniChar unitSeparator[] = {0x1F};
  const struct {
    const char *name;
    const UniChar *units;
    CFIndex length;
  } refused[] = {
      {"an unpaired high surrogate", highAlone, 2},
      {"an unpaired low surrogate", lowAlone, 2},
      {"surrogates in the wrong order", reversed, 2},
      {"U+FFFE", nonCharacterFFFE, 1},
      {"U+FFFF", nonCharacterFFFF, 1},
      {"NUL", nul, 3},
      {"U+001F", unitSeparator, 1},
  };
  const std::string path = dir_ / "text.plist";
  // The old content is the witness: after each refused write it must still be there, so the target
  // may not be touched before the whole list is known to be writable.
  writeFile(path, "old");
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    auto bad = Any::adopt(CFStringCreateWithCharacters(nullptr, c.units, c.length));
    EXPECT_TRUE(xmlOf(arrayOf({bad}).get()).empty()) << "as a value";
    auto dictionary = adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                      &kCFTypeDictionaryValueCallBacks));
    // The same text is tried as a key because a key is no value of the list and could miss a check
    // made on values alone.
    CFDictionarySetValue(dictionary.get(), bad.get(), kCFBooleanTrue);
    EXPECT_TRUE(xmlOf(dictionary.get()).empty()) << "as a key";
    EXPECT_FALSE(QZPropertyListWriteToFile(dictionary.get(), str(path).get(), true));
    EXPECT_EQ(readFile(path), "old");
  }
  // Neighbours that XML does carry.
  const UniChar pair[] = {0xD83D, 0xDE00, 0xFFFD, 0x09, 0x0A, 0x0D};
  auto fine = Any::adopt(CFStringCreateWithCharacters(nullptr, pair, 6));
  const std::string xml = xmlOf(arrayOf({fine}).get());
  ASSERT_FALSE(xml.empty());
  // The parsed list is a temporary that lives until the end of the statement, long enough for the
  // borrowed element to be compared.
  EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(parse(xml).get()), 0),
                      fine.get()));
}

TEST_F(APropertyList, RefusesToWriteOtherObjectsKeysAndDates) {
  // A URL is a valid object and can stand in an array, but property lists have no element for it.
  // One such value makes the whole list unwritable.
  auto url = Any::adopt(CFURLCreateWithFileSystemPath(nullptr, str("/tmp").get(),
                                                      kCFURLPOSIXPathStyle, true));
  EXPECT_TRUE(xmlOf(arrayOf({url}).get()).empty()) << "a URL";
  auto numberKeyed = adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
  // The dictionary itself accepts any object as key, so the writer has to check for strings.
  CFDictionarySetValue(numberKeyed.get(), number(1).get(), kCFBooleanTrue);
  EXPECT_TRUE(xmlOf(numberKeyed.get()).empty()) << "a number as key";
  // The format's dates are 32-bit seconds around 2001.
  auto far = Any::adopt(CFDateCreate(nullptr, 3e9));
  EXPECT_TRUE(xmlOf(arrayOf({far}).get()).empty()) << "a date in 2096";
  EXPECT_TRUE(xmlOf(nullptr).empty());
}

TEST_F(APropertyList, RoundTripsDatesAndDataExactly) {
  std::string allBytes;
  // All 256 byte values, so a byte that the base64 coding spoiled in either direction would show.
  for (int i = 0; i < 256; ++i) {
    allBytes.push_back(static_cast<char>(i));
  }
  auto data = Any::adopt(CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(allBytes.data()),
                                      static_cast<CFIndex>(allBytes.size())));
  // Empty data must come back as an empty data object and not be dropped; with a length of 0 the
  // pointer may be null.
  auto empty = Any::adopt(CFDataCreate(nullptr, nullptr, 0));
  // The dates are the start of 2001, the second before it, where a wrong rounding of negative
  // times would show, and the first and last second of the 32-bit range, which must both still be
  // accepted.
  Any plist = arrayOf({data, empty, Any::adopt(CFDateCreate(nullptr, 0)),
                       Any::adopt(CFDateCreate(nullptr, -1)),
                       Any::adopt(CFDateCreate(nullptr, 2147483647.0)),
                       Any::adopt(CFDateCreate(nullptr, -2147483648.0))});
  auto back = parse(xmlOf(plist.get()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(CFEqual(back.get(), plist.get()));
}

TEST_F(APropertyList, DictionaryFromFileNeedsADictionaryOnTop) {
  const std::string array = dir_ / "array.plist";
  ASSERT_TRUE(QZPropertyListWriteToFile(arrayOf({number(1)}).get(), str(array).get(), true));
  // The same file is a good list for the general function, so the refusal in the next line is due
  // only to the array on top.
  EXPECT_TRUE(adopt(QZPropertyListCreateWithContentsOfFile(str(array).get())));
  EXPECT_FALSE(adopt(QZDictionaryCreateWithContentsOfFile(str(array).get())));
  // A missing file, a directory and a null path all give null in the same way, so the caller needs
  // a single check.
  EXPECT_FALSE(adopt(QZDictionaryCreateWithContentsOfFile(str(dir_ / "missing").get())));
  EXPECT_FALSE(adopt(QZDictionaryCreateWithContentsOfFile(str(dir_.path()).get())));
  EXPECT_FALSE(adopt(QZDictionaryCreateWithContentsOfFile(nullptr)));
  // A FIFO is not read (nor waited on).
  const std::string fifo = dir_ / "fifo.plist";
  // Opening a FIFO for reading normally blocks until somebody opens it for writing. Nobody does
  // here, so a reader that did not look at the kind of file first would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(adopt(QZDictionaryCreateWithContentsOfFile(str(fifo).get())));
  // The dictionary is the caller's to change.
  const std::string dictionary = dir_ / "dictionary.plist";
  ASSERT_TRUE(
      QZPropertyListWriteToFile(dictionaryOf({{"a", number(1)}}).get(), str(dictionary).get(), true));
  auto read = adopt(QZDictionaryCreateWithContentsOfFile(str(dictionary).get()));
  ASSERT_TRUE(read);
  // Adding a key works only if the dictionary returned is a mutable one, and the count of 2 shows
  // that the entry from the file is still there beside the new one.
  CFDictionarySetValue(read.get(), str("b").get(), kCFBooleanTrue);
  EXPECT_EQ(CFDictionaryGetCount(read.get()), 2);
}

}  // namespace
}  // namespace qz::test

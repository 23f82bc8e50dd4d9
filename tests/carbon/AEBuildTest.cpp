// The build-format parser: the two comment events produce exactly their
// trees; everything outside the language is refused with a position.
#include <gtest/gtest.h>

#include <string>

#include "AETestSupport.h"

using qz::test::codeName;
using qz::test::codeOf;
using qz::test::fourcc;
using qz::test::makeUnicode;
using qz::test::ScopedDesc;
using qz::test::unitsOf;

namespace {

// In both formats the first (@) takes the first descriptor passed, the file specifier; the set
// format's second (@) takes the next one, the comment text.
constexpr char kGetFormat[] = "'----':obj {form:prop,want:type(prop),seld:type(comt),from:(@)}";
constexpr char kSetFormat[] = "'----':obj {form:prop,want:type(prop),seld:type(comt),from:(@)},data:(@)";

// One field a record should hold. A code of 0 means the value is not compared, which suits text
// and nested records, whose data is not a single four-byte code.
struct Expected {
  AEKeyword key;
  DescType type;
  OSType code;  // for codes
};

// Walks the record by position, so a missing, extra or reordered field fails as well as a wrong
// one. The ASSERTs leave only this helper; the calling test goes on after a failure.
void expectRecord(const AEDesc *record, DescType type, const std::vector<Expected> &fields) {
  EXPECT_EQ(record->descriptorType, type) << codeName(record->descriptorType);
  long count = 0;
  ASSERT_EQ(AECountItems(record, &count), noErr);
  // Stops here when the counts differ, because the loop below indexes the record by the expected
  // fields.
  ASSERT_EQ(count, static_cast<long>(fields.size()));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(codeName(fields[i].key));
    ScopedDesc value;
    AEKeyword key = 0;
    // Item indexes start at 1. typeWildCard asks for the value as stored; naming a type would
    // convert it and hide a wrong one from the check below.
    ASSERT_EQ(AEGetNthDesc(record, static_cast<long>(i + 1), typeWildCard, &key, &value), noErr);
    EXPECT_EQ(key, fields[i].key);  // in the order of the format
    EXPECT_EQ(value.d.descriptorType, fields[i].type) << codeName(value.d.descriptorType);
    if (fields[i].code != 0) {
      EXPECT_EQ(codeOf(value.get()), fields[i].code);
    }
  }
}

// A file object specifier as the comment functions make it.
void makeFileSpecifier(const std::u16string &path, AEDesc *out) {
  // The container stays a null descriptor, so the path in keyData is all that locates the file.
  ScopedDesc container;
  ScopedDesc keyData;
  ASSERT_EQ(makeUnicode(path, &keyData), noErr);
  // With false the inputs stay with this function; the specifier holds copies of them.
  ASSERT_EQ(CreateObjSpecifier(cFile, &container, formName, &keyData, false, out), noErr);
}

// A named constant because AEBuildAppleEvent takes the address data by pointer, together with its
// length of 4.
const OSType kFinder = fourcc("MACS");

// Checks the direct object in two steps: first the four fields of the outer specifier, then the
// file specifier nested in its container, which must still carry the path unchanged.
void expectCommentSpecifier(const AppleEvent *event, const std::u16string &path) {
  ScopedDesc direct;
  ASSERT_EQ(AEGetParamDesc(event, keyDirectObject, typeWildCard, &direct), noErr);
  // A bare word such as prop becomes typeEnumerated, while type(prop) is coerced to typeType, so
  // the same code is expected under two types. The container has code 0 because it is checked
  // separately below.
  expectRecord(direct.get(), typeObjectSpecifier,
               {{keyAEKeyForm, typeEnumerated, fourcc("prop")},
                {keyAEDesiredClass, typeType, fourcc("prop")},
                {keyAEKeyData, typeType, fourcc("comt")},
                {keyAEContainer, typeObjectSpecifier, 0}});
  ScopedDesc from;
  ASSERT_EQ(AEGetKeyDesc(direct.get(), keyAEContainer, typeWildCard, &from), noErr);
  ScopedDesc name;
  ASSERT_EQ(AEGetKeyDesc(from.get(), keyAEKeyData, typeUnicodeText, &name), noErr);
  EXPECT_EQ(unitsOf(name.get()), path);
}

}  // namespace

TEST(TheBuildFormat, GetCommentEventHasExactlyItsTree) {
  ScopedDesc fileSpec;
  makeFileSpecifier(u"Linux:tmp:a:b.jpg", &fileSpec);
  ScopedDesc event;
  // Both fields start at 99, so finding aeBuildSyntaxNoErr later proves that the call reports
  // success here too and does not leave the structure untouched.
  AEBuildError error{99, 99};
  ASSERT_EQ(AEBuildAppleEvent(kAECoreSuite, kAEGetData, typeApplSignature, &kFinder, 4, kAutoGenerateReturnID,
                              kAnyTransactionID, &event, &error, kGetFormat, &fileSpec),
            noErr);
  EXPECT_EQ(error.fError, static_cast<UInt32>(aeBuildSyntaxNoErr));
  long count = 0;
  ASSERT_EQ(AECountItems(&event, &count), noErr);
  // Only parameters are counted. The address and the event ID are attributes and are read with the
  // attribute calls below.
  EXPECT_EQ(count, 1);
  expectCommentSpecifier(event.get(), u"Linux:tmp:a:b.jpg");

  ScopedDesc address;
  ASSERT_EQ(AEGetAttributeDesc(&event, keyAddressAttr, typeWildCard, &address), noErr);
  EXPECT_EQ(address.d.descriptorType, static_cast<DescType>(typeApplSignature));
  EXPECT_EQ(codeOf(address.get()), kFinder);
  OSType id = 0;
  ASSERT_EQ(AEGetAttributePtr(&event, keyEventIDAttr, typeType, nullptr, &id, 4, nullptr), noErr);
  EXPECT_EQ(id, static_cast<OSType>(kAEGetData));
  // The argument was copied, not taken.
  EXPECT_EQ(fileSpec.d.descriptorType, static_cast<DescType>(typeObjectSpecifier));
}

// The same tree as for reading, plus a second parameter. The carriage return must survive, as the
// text is passed as a descriptor and never becomes part of the format.
TEST(TheBuildFormat, SetCommentEventCarriesTheTextAsData) {
  ScopedDesc fileSpec;
  makeFileSpecifier(u"Linux:tmp:x", &fileSpec);
  ScopedDesc text;
  ASSERT_EQ(makeUnicode(u"Ein Kommentar\r2. Zeile", &text), noErr);
  ScopedDesc event;
  // The error pointer may be null when the caller needs only the result code.
  ASSERT_EQ(AEBuildAppleEvent(kAECoreSuite, kAESetData, typeApplSignature, &kFinder, 4, kAutoGenerateReturnID,
                              kAnyTransactionID, &event, nullptr, kSetFormat, &fileSpec, &text),
            noErr);
  long count = 0;
  ASSERT_EQ(AECountItems(&event, &count), noErr);
  EXPECT_EQ(count, 2);
  expectCommentSpecifier(event.get(), u"Linux:tmp:x");
  ScopedDesc data;
  ASSERT_EQ(AEGetParamDesc(&event, keyAEData, typeWildCard, &data), noErr);
  EXPECT_EQ(data.d.descriptorType, static_cast<DescType>(typeUnicodeText));
  EXPECT_EQ(unitsOf(data.get()), u"Ein Kommentar\r2. Zeile");
}

// Codes shorter than four characters are padded with spaces on the right, so key becomes 'key '
// and the quoted 'c d' becomes 'c d '. Blanks, tabs and newlines between tokens are skipped.
TEST(TheBuildFormat, AcceptsSpacingShortCodesAndNestedRecords) {
  ScopedDesc arg;
  ASSERT_EQ(AECreateDesc(typeChar, "v", 1, &arg), noErr);
  const AEDesc *args[] = {arg.get()};
  // x_1 { } is an empty record coerced to type 'x_1 ', while the bare b becomes the enumerated
  // code 'b   '.
  const std::string format = " key : { a : b , 'c d' : x_1 { } } ,\n\t'----' : ( @ ) ";
  ScopedDesc params;
  AEBuildError error{};
  ASSERT_EQ(QZAEBuildWithArgs(format.data(), static_cast<Size>(format.size()), true, args, 1, &params, &error),
            noErr)
      << error.fError << " at " << error.fErrorPos;
  expectRecord(params.get(), typeAERecord, {{fourcc("key "), typeAERecord, 0}, {keyDirectObject, typeChar, 0}});
  ScopedDesc inner;
  ASSERT_EQ(AEGetKeyDesc(params.get(), fourcc("key "), typeWildCard, &inner), noErr);
  expectRecord(inner.get(), typeAERecord, {{fourcc("a   "), typeEnumerated, fourcc("b   ")},
                                           {fourcc("c d "), fourcc("x_1 "), 0}});

  ScopedDesc single;
  // AEBuildDesc reads a single value, with no key or colon in front of it.
  ASSERT_EQ(AEBuildDesc(&single, nullptr, "type(prop)"), noErr);
  EXPECT_EQ(single.d.descriptorType, static_cast<DescType>(typeType));
  EXPECT_EQ(codeOf(single.get()), fourcc("prop"));
  ScopedDesc empty;
  // An empty format is a record without fields, not an error. The count starts at -1 so that the 0
  // must come from the call.
  ASSERT_EQ(QZAEBuildWithArgs("", 0, true, nullptr, 0, &empty, nullptr), noErr);
  long count = -1;
  ASSERT_EQ(AECountItems(&empty, &count), noErr);
  EXPECT_EQ(count, 0);
}

TEST(TheBuildFormat, RefusesWhatIsOutsideTheLanguageWithThePlace) {
  struct Case {
    const char *format;
    AEBuildErrorCode code;
    UInt32 position;
  };
  // Positions are zero-based offsets of the offending token. In "a:b c" that is the c at 4, after
  // the skipped blank; a format that breaks off reports its length, as "a:{b:c" does with 6. A bad
  // or unclosed code is reported where it starts, and a failed coercion at its opening bracket.
  const Case cases[] = {
      {"'----':12", aeBuildSyntaxBadData, 7},
      {"'----':\"text\"", aeBuildSyntaxBadData, 7},
      {"'----':[a,b]", aeBuildSyntaxBadData, 7},
      {"'----':@", aeBuildSyntaxBadData, 7},
      {"'----':(x)", aeBuildSyntaxBadData, 8},
      {"'----':(@", aeBuildSyntaxBadEOF, 9},
      {"'----':(@]", aeBuildSyntaxBadDesc, 9},
      {"'----'", aeBuildSyntaxBadEOF, 6},
      {"'----' x", aeBuildSyntaxNoColon, 7},
      {"'---", aeBuildSyntaxMissingQuote, 0},
      {"'':a", aeBuildSyntaxBadCode, 0},
      {"'abcde':a", aeBuildSyntaxBadCode, 0},
      {"abcde:a", aeBuildSyntaxBadCode, 0},
      {"a:b c", aeBuildSyntaxNoEOF, 4},
      {"a:b,", aeBuildSyntaxBadEOF, 4},
      {"a:{b:c", aeBuildSyntaxBadEOF, 6},
      {"a:{b:c]", aeBuildSyntaxNoCloseBrace, 6},
      {"a:type(prop", aeBuildSyntaxBadEOF, 11},
      {"a:type(prop]", aeBuildSyntaxNoCloseParen, 11},
      {"a:b,a:c", aeBuildSyntaxDuplicateKey, 4},
      {"a:utxt(prop)", aeBuildSyntaxCoercionFailed, 6},
      {"a:long{b:c}", aeBuildSyntaxCoercionFailed, 6},
      {"#:b", aeBuildSyntaxBadToken, 0},
      {"a:b}", aeBuildSyntaxNoEOF, 3},
      {"a:(@),b:(@)", aeBuildSyntaxTooFewArgs, 8},
  };
  // Exactly one argument is supplied, so "a:(@),b:(@)" uses it up at the first (@) and fails at
  // the second bracket, offset 8.
  ScopedDesc arg;
  ASSERT_EQ(AECreateDesc(typeChar, "v", 1, &arg), noErr);
  const AEDesc *args[] = {arg.get()};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    ScopedDesc result;
    AEBuildError error{};
    EXPECT_EQ(QZAEBuildWithArgs(c.format, static_cast<Size>(std::strlen(c.format)), true, args, 1, &result, &error),
              errAEBuildSyntaxError);
    EXPECT_EQ(error.fError, c.code);
    EXPECT_EQ(error.fErrorPos, c.position);
    // Nothing half-built may come out, even where a complete pair was read before the error, as in
    // "a:b,".
    EXPECT_TRUE(result.isNull());
  }
}

TEST(TheBuildFormat, RefusesNullArgumentsEmbeddedNulAndDeepNesting) {
  // The format is correct here, so a null argument gets its own error code and not a syntax error.
  const AEDesc *nullArg[] = {nullptr};
  ScopedDesc result;
  EXPECT_EQ(QZAEBuildWithArgs("a:(@)", 5, true, nullArg, 1, &result, nullptr), errAENotAEDesc);
  EXPECT_TRUE(result.isNull());

  // Only the given length is read; a NUL inside is no end.
  const char withNul[] = {'a', ':', 'b', '\0', ',', 'c', ':', 'd'};
  AEBuildError error{};
  EXPECT_EQ(QZAEBuildWithArgs(withNul, sizeof withNul, true, nullptr, 0, &result, &error), errAEBuildSyntaxError);
  // Offset 3 is the NUL itself. A parser stopping there would have accepted "a:b" and lost the
  // rest.
  EXPECT_EQ(error.fErrorPos, 3u);
  // A NUL is refused inside quotes as well, although other characters such as a space are allowed
  // there.
  const char quotedNul[] = {'\'', 'a', '\0', '\'', ':', 'b'};
  EXPECT_EQ(QZAEBuildWithArgs(quotedNul, sizeof quotedNul, true, nullptr, 0, &result, &error),
            errAEBuildSyntaxError);
  EXPECT_EQ(error.fError, static_cast<UInt32>(aeBuildSyntaxBadToken));

  // Builds a value wrapped in the given number of records: nested(2) is "a:{a:{a:b}}".
  auto nested = [](int levels) {
    std::string s = "a:";
    for (int i = 0; i < levels; ++i) {
      s += "{a:";
    }
    s += "b";
    s += std::string(static_cast<std::size_t>(levels), '}');
    return s;
  };
  const std::string deepest = nested(kQZAEMaxFlattenedDepth - 1);  // with the event, as deep as may travel
  ScopedDesc ok;
  EXPECT_EQ(QZAEBuildWithArgs(deepest.data(), static_cast<Size>(deepest.size()), true, nullptr, 0, &ok, nullptr),
            noErr);
  // Far beyond the limit, so the depth check has to end the parse with its own code before the
  // nesting can use up the stack.
  const std::string tooDeep = nested(10000);
  ScopedDesc refused;
  EXPECT_EQ(QZAEBuildWithArgs(tooDeep.data(), static_cast<Size>(tooDeep.size()), true, nullptr, 0, &refused, &error),
            errAEBuildSyntaxError);
  EXPECT_EQ(error.fError, static_cast<UInt32>(aeBuildSyntaxTooDeep));
  EXPECT_TRUE(refused.isNull());
}

// The flattened encoding: round trips of every kind of descriptor, and
// hostile byte strings that must decode to an error.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AETestSupport.h"

using qz::test::fourcc;
using qz::test::makeUnicode;
using qz::test::ScopedDesc;
using qz::test::unitsOf;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Asks for the size first and encodes into a buffer of exactly that many bytes, so the two calls
// must agree to the byte. The checks are EXPECT because a gtest ASSERT cannot be used in a
// function that returns a value; a failed encoding is recorded and the caller still gets a buffer.
Bytes flattened(const AEDesc *desc) {
  Bytes out(static_cast<std::size_t>(AESizeOfFlattenedDesc(desc)));
  Size written = 0;
  EXPECT_EQ(AEFlattenDesc(desc, reinterpret_cast<Ptr>(out.data()), static_cast<Size>(out.size()), &written), noErr);
  EXPECT_EQ(written, static_cast<Size>(out.size()));
  return out;
}

// An empty vector may hand over a null pointer with size 0, which has to count as corrupt data and
// not as a bad parameter.
OSStatus unflatten(const Bytes &bytes, AEDesc *out) {
  return QZAEUnflattenDesc(bytes.data(), static_cast<Size>(bytes.size()), out);
}

// An event with one of everything: text, a NUL-holding byte string, an
// empty descriptor, a null descriptor, a nested list and an object specifier.
void makeRichEvent(AEDesc *event) {
  const OSType signature = fourcc("MACS");
  ScopedDesc target;
  ASSERT_EQ(AECreateDesc(typeApplSignature, &signature, 4, &target), noErr);
  // 42 is the return ID, which the round-trip test reads back, and 9 is the transaction ID.
  ASSERT_EQ(AECreateAppleEvent(kAECoreSuite, kAESetData, &target, 42, 9, event), noErr);
  ScopedDesc text;
  ASSERT_EQ(makeUnicode(u"Kommentar – äöü", &text), noErr);
  ASSERT_EQ(AEPutParamDesc(event, keyAEData, &text), noErr);
  // The length is given as 3 because the NUL in the middle would end the string for anything that
  // measured it.
  ASSERT_EQ(AEPutParamPtr(event, fourcc("bin "), fourcc("bin "), "a\0b", 3), noErr);
  ASSERT_EQ(AEPutParamPtr(event, fourcc("empt"), typeChar, nullptr, 0), noErr);
  ScopedDesc nullDesc;
  ASSERT_EQ(AEPutParamDesc(event, fourcc("null"), &nullDesc), noErr);
  ScopedDesc list;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list), noErr);
  ScopedDesc inner;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &inner), noErr);
  // Index 0 appends, so the list holds the empty inner list first and the text second.
  ASSERT_EQ(AEPutDesc(&list, 0, &inner), noErr);
  ASSERT_EQ(AEPutDesc(&list, 0, &text), noErr);
  ASSERT_EQ(AEPutParamDesc(event, fourcc("list"), &list), noErr);
  ScopedDesc spec;
  // The null descriptor serves as the outermost container. With false the inputs are not disposed
  // of, so nullDesc and text stay owned by their scopes.
  ASSERT_EQ(CreateObjSpecifier(cFile, &nullDesc, formName, &text, false, &spec), noErr);
  ASSERT_EQ(AEPutParamDesc(event, keyDirectObject, &spec), noErr);
}

// Nested lists, levels deep.
void makeNestedList(int levels, AEDesc *out) {
  ASSERT_EQ(AECreateList(nullptr, 0, false, out), noErr);
  // The innermost list already counts as one level, so the loop starts at 1: for 3 levels it wraps
  // twice.
  for (int i = 1; i < levels; ++i) {
    ScopedDesc outer;
    ASSERT_EQ(AECreateList(nullptr, 0, false, &outer), noErr);
    // The list takes its own copy of the item, which is why the old tree is disposed of before the
    // wrapper takes its place.
    ASSERT_EQ(AEPutDesc(&outer, 0, out), noErr);
    AEDisposeDesc(out);
    *out = outer.d;
    // Ownership has moved to the caller's descriptor. Without this reset the destructor of outer
    // would dispose of the same data.
    outer.d = AEDesc{typeNull, nullptr};
  }
}

// Overwrites four existing bytes, lowest byte first, so 0x7FFFFFFF becomes FF FF FF 7F. The vector
// must already reach to at + 4.
void putU32(Bytes &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Lists nested exactly `levels` deep, written by hand (the encoder refuses
// to write past the bound, so only hand-made bytes reach the decoder's).
Bytes handNestedLists(int levels) {
  Bytes out{'Q', 'Z', 'A', 'E', 1};
  auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  };
  // Each level takes 9 bytes: type, kind and item count. Two levels make 5 + 18 = 23 bytes, with
  // the counts 1 and then 0.
  for (int i = 0; i < levels; ++i) {
    u32(typeAEList);
    out.push_back(1);             // kind: list
    u32(i + 1 < levels ? 1 : 0);  // the next level; the innermost list is empty
  }
  return out;
}

}  // namespace

TEST(TheFlattenedForm, RoundTripsAnEventExactly) {
  ScopedDesc event;
  makeRichEvent(&event);
  const Bytes bytes = flattened(event.get());
  // The helper only records its failures, so an encoding that came out empty has to stop the test
  // here.
  ASSERT_FALSE(bytes.empty());
  ScopedDesc back;
  ASSERT_EQ(unflatten(bytes, &back), noErr);
  EXPECT_EQ(back.d.descriptorType, static_cast<DescType>(typeAppleEvent));
  EXPECT_EQ(flattened(back.get()), bytes);  // the same tree, to the byte

  AEReturnID returnID = 0;
  ASSERT_EQ(AEGetAttributePtr(&back, keyReturnIDAttr, typeSInt16, nullptr, &returnID, 2, nullptr), noErr);
  EXPECT_EQ(returnID, 42);
  ScopedDesc data;
  ASSERT_EQ(AEGetParamDesc(&back, keyAEData, typeUnicodeText, &data), noErr);
  EXPECT_EQ(unitsOf(data.get()), u"Kommentar – äöü");
  ScopedDesc nullParam;
  // The wildcard asks for the parameter as it was stored. The noErr result tells a null parameter
  // that is present from one that was lost.
  ASSERT_EQ(AEGetParamDesc(&back, fourcc("null"), typeWildCard, &nullParam), noErr);
  EXPECT_TRUE(nullParam.isNull());
}

TEST(TheFlattenedForm, RoundTripsPlainAndNullDescriptors) {
  ScopedDesc nullDesc;
  ScopedDesc back;
  // The output starts out null as well, so it is the noErr check that shows the null descriptor
  // was really decoded.
  ASSERT_EQ(unflatten(flattened(nullDesc.get()), &back), noErr);
  EXPECT_TRUE(back.isNull());
  ScopedDesc text;
  ASSERT_EQ(makeUnicode(u"x", &text), noErr);
  ScopedDesc back2;
  ASSERT_EQ(unflatten(flattened(text.get()), &back2), noErr);
  EXPECT_EQ(unitsOf(back2.get()), u"x");
}

TEST(TheFlattenedForm, FlattenRefusesASmallBufferAndATreeTooDeepToDecode) {
  ScopedDesc event;
  makeRichEvent(&event);
  const Size size = AESizeOfFlattenedDesc(&event);
  // One byte short of what is needed, and filled with a marker so that even a partial write would
  // show.
  std::vector<char> small(static_cast<std::size_t>(size - 1), '\x5A');
  Size needed = 0;
  EXPECT_EQ(AEFlattenDesc(&event, small.data(), size - 1, &needed), errAEBufferTooSmall);
  // The needed size is reported although the call fails, so a caller can allocate that much and
  // try again.
  EXPECT_EQ(needed, size);
  for (char c : small) {
    ASSERT_EQ(c, '\x5A');  // nothing written
  }

  ScopedDesc deepest;
  makeNestedList(kQZAEMaxFlattenedDepth, &deepest);
  ScopedDesc back;
  EXPECT_EQ(unflatten(flattened(deepest.get()), &back), noErr);
  ScopedDesc tooDeep;
  makeNestedList(kQZAEMaxFlattenedDepth + 1, &tooDeep);
  // A tree that cannot be encoded has size 0, which no real encoding has, since even a null
  // descriptor needs its header.
  EXPECT_EQ(AESizeOfFlattenedDesc(&tooDeep), 0);
  std::vector<char> buffer(4096);
  EXPECT_EQ(AEFlattenDesc(&tooDeep, buffer.data(), 4096, nullptr), errAECorruptData);
}

TEST(TheFlattenedForm, DecodesNestingUpToTheBoundAndNotOneLevelPast) {
  constexpr int kBound = kQZAEMaxFlattenedDepth;
  for (const int levels : {kBound - 1, kBound}) {
    SCOPED_TRACE(levels);
    ScopedDesc out;
    ASSERT_EQ(unflatten(handNestedLists(levels), &out), noErr);
    EXPECT_EQ(out.d.descriptorType, static_cast<DescType>(typeAEList));
    // What was decoded is what the encoder writes for the same tree.
    ScopedDesc built;
    makeNestedList(levels, &built);
    // Comparing encodings compares the whole nesting, where the type check above sees just the
    // outermost list.
    EXPECT_EQ(flattened(out.get()), flattened(built.get()));
  }
  for (const int levels : {kBound + 1, kBound + 2}) {
    SCOPED_TRACE(levels);
    ScopedDesc out;
    EXPECT_EQ(unflatten(handNestedLists(levels), &out), errAECorruptData);
    EXPECT_TRUE(out.isNull());
  }
}

TEST(TheFlattenedForm, EveryTruncationIsAnError) {
  ScopedDesc event;
  makeRichEvent(&event);
  const Bytes bytes = flattened(event.get());
  // Runs from the empty prefix up to one byte short of the whole; the full length is left out
  // because it decodes.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    ScopedDesc out;
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(unflatten(prefix, &out), errAECorruptData) << "prefix of " << n << " bytes";
    ASSERT_TRUE(out.isNull());
  }
  Bytes longer = bytes;
  // The encoding must fill its input exactly: one spare byte after a complete event is an error
  // too.
  longer.push_back(0);
  ScopedDesc out;
  EXPECT_EQ(unflatten(longer, &out), errAECorruptData);
}

TEST(TheFlattenedForm, HostileHeadersLengthsAndShapesAreErrors) {
  // Hand-made encodings: magic, version, then type, kind and body.
  auto header = [] { return Bytes{'Q', 'Z', 'A', 'E', 1}; };
  // Returns the four bytes, lowest first, as a piece for cat, so 0x10000000 becomes 00 00 00 10.
  auto u32 = [](std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 24)};
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  // Kind 0 is plain bytes after a length, kind 1 a list after an item count, and kind 2 a record
  // whose count is followed by a keyword before each item. Kind 3 is an event: a count of
  // attributes with their keywords, then a count of parameters.
  const Bytes kind0{0};
  const Bytes kind1{1};
  const Bytes kind2{2};
  const Bytes kind3{3};
  struct Case {
    const char *name;
    Bytes bytes;
    OSStatus expected;
  };
  // A higher version has an error of its own, while version 0 is merely corrupt. The length cases
  // claim more than is there: "length one past the end" announces 2 bytes and supplies 1. The good
  // record is built with the same helpers, which shows that the other cases fail for their
  // contents and not for the way they are put together.
  const Case cases[] = {
      {"empty", {}, errAECorruptData},
      {"wrong magic", cat({Bytes{'Q', 'Z', 'A', 'F', 1}, u32(typeNull), kind0, u32(0)}), errAECorruptData},
      {"newer version", cat({Bytes{'Q', 'Z', 'A', 'E', 2}, u32(typeNull), kind0, u32(0)}), errAENewerVersion},
      {"version 0", cat({Bytes{'Q', 'Z', 'A', 'E', 0}, u32(typeNull), kind0, u32(0)}), errAECorruptData},
      {"huge length", cat({header(), u32(typeChar), kind0, u32(0xFFFFFFFF), Bytes{'a'}}), errAECorruptData},
      {"length one past the end", cat({header(), u32(typeChar), kind0, u32(2), Bytes{'a'}}), errAECorruptData},
      {"huge list count", cat({header(), u32(typeAEList), kind1, u32(0xFFFFFFFF)}), errAECorruptData},
      {"huge record count", cat({header(), u32(typeAERecord), kind2, u32(0x10000000), u32(0)}), errAECorruptData},
      {"unknown kind", cat({header(), u32(typeChar), Bytes{9}, u32(0)}), errAECorruptData},
      {"list type as bytes", cat({header(), u32(typeAEList), kind0, u32(0)}), errAECorruptData},
      {"bytes as list", cat({header(), u32(typeChar), kind1, u32(0)}), errAECorruptData},
      {"null with data", cat({header(), u32(typeNull), kind0, u32(1), Bytes{'x'}}), errAECorruptData},
      {"duplicate record keys",
       cat({header(), u32(typeAERecord), kind2, u32(2), u32(fourcc("aaaa")), u32(typeNull), kind0, u32(0),
            u32(fourcc("aaaa")), u32(typeNull), kind0, u32(0)}),
       errAECorruptData},
      {"event without class and ID", cat({header(), u32(typeAppleEvent), kind3, u32(0), u32(0)}), errAECorruptData},
      {"event with a short class",
       cat({header(), u32(typeAppleEvent), kind3, u32(2), u32(keyEventClassAttr), u32(typeType), kind0, u32(2),
            Bytes{'a', 'b'}, u32(keyEventIDAttr), u32(typeType), kind0, u32(4), Bytes{'a', 'b', 'c', 'd'}, u32(0)}),
       errAECorruptData},
      {"a good record, for contrast",
       cat({header(), u32(typeAERecord), kind2, u32(1), u32(fourcc("aaaa")), u32(typeChar), kind0, u32(1),
            Bytes{'x'}}),
       noErr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesc out;
    EXPECT_EQ(unflatten(c.bytes, &out), c.expected);
    // A refused input must leave the output null, and the accepted one must fill it.
    EXPECT_EQ(out.isNull(), c.expected != noErr);
  }

  // A list nested past the bound, written by hand: refused without
  // recursing through all of it.
  Bytes deep = header();
  // This makes 900,000 bytes of nesting after the header. The input also ends before any innermost
  // list, so the error code alone proves little; what counts is that decoding returns without
  // exhausting the stack.
  for (int i = 0; i < 100000; ++i) {
    const Bytes level = cat({u32(typeAEList), kind1, u32(1)});
    deep.insert(deep.end(), level.begin(), level.end());
  }
  ScopedDesc out;
  EXPECT_EQ(unflatten(deep, &out), errAECorruptData);
  // Null with size 0 is just empty input, hence corrupt data. Null with a size of 5 is a mistake
  // in the call itself, hence paramErr.
  EXPECT_EQ(QZAEUnflattenDesc(nullptr, 0, &out), errAECorruptData);
  EXPECT_EQ(QZAEUnflattenDesc(nullptr, 5, &out), paramErr);

  // A length field patched to run past the end of a real event.
  ScopedDesc event;
  makeRichEvent(&event);
  Bytes patched = flattened(event.get());
  // The header takes 5 bytes and the event's type and kind another 5, so the count lies in bytes
  // 10 to 13. A change to the layout before it must change this offset.
  putU32(patched, 5 + 5, 0x7FFFFFFF);  // the attribute count of the event
  EXPECT_EQ(unflatten(patched, &out), errAECorruptData);
}

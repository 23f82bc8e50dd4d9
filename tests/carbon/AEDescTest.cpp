// The Memory Manager, descriptors, lists, records, Apple events, conversions
// and object specifiers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "AETestSupport.h"
#include "carbon/MacMemory.h"

using qz::test::codeOf;
using qz::test::dataOf;
using qz::test::fourcc;
using qz::test::makeUnicode;
using qz::test::ScopedDesc;
using qz::test::textOf;
using qz::test::unitsOf;

// MemError tells the outcome of the latest Memory Manager call, so each check has to follow
// directly on the call it is about.
TEST(TheMemoryManager, BlocksKnowTheirSizeAndExhaustionIsMemFull) {
  Ptr block = NewPtr(37);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(MemError(), noErr);
  EXPECT_EQ(GetPtrSize(block), 37);
  std::memset(block, 0xAB, 37);  // the whole block is usable (ASan checks the bounds)
  DisposePtr(block);
  EXPECT_EQ(MemError(), noErr);

  // A request for 0 bytes is valid and gives a real block, which has to be disposed like others.
  Ptr empty = NewPtr(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(GetPtrSize(empty), 0);
  DisposePtr(empty);

  Ptr cleared = NewPtrClear(16);
  ASSERT_NE(cleared, nullptr);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(cleared[i], 0);
  }
  DisposePtr(cleared);

  // Besides the negative size, these are values so near the upper limit that adding even a small
  // amount of bookkeeping overflows. They must fail cleanly and not wrap round to a tiny block.
  for (Size impossible : {Size{-1}, Size{LONG_MAX}, Size{LONG_MAX - 8}}) {
    SCOPED_TRACE(impossible);
    EXPECT_EQ(NewPtr(impossible), nullptr);
    EXPECT_EQ(MemError(), memFullErr);
  }
  // A null pointer gives size 0 just as an empty block does; only MemError tells them apart.
  // Disposing null counts as success and replaces the paramErr left by the call before.
  EXPECT_EQ(GetPtrSize(nullptr), 0);
  EXPECT_EQ(MemError(), paramErr);
  DisposePtr(nullptr);
  EXPECT_EQ(MemError(), noErr);
}

// The NUL in the middle shows that the length given decides the size, not a terminator.
TEST(ADescriptor, HoldsItsOwnCopyOfTheBytes) {
  char bytes[] = {'a', '\0', 'b'};
  ScopedDesc desc;
  ASSERT_EQ(AECreateDesc(typeChar, bytes, 3, &desc), noErr);
  // Changes the source after the descriptor was made; the text read back below must still begin
  // with 'a'.
  bytes[0] = 'z';
  EXPECT_EQ(desc.d.descriptorType, static_cast<DescType>(typeChar));
  EXPECT_EQ(AEGetDescDataSize(&desc), 3);
  // The expected string is given its length because a plain literal would end at the NUL.
  EXPECT_EQ(textOf(&desc), std::string("a\0b", 3));

  // The buffer is one byte shorter than the data, which is not treated as an error.
  char small[2] = {};
  EXPECT_EQ(AEGetDescData(&desc, small, 2), noErr);  // copies what fits
  EXPECT_EQ(small[0], 'a');

  // Disposing turns the descriptor into the null descriptor, so a second call finds nothing left
  // to release.
  AEDisposeDesc(&desc);
  EXPECT_TRUE(desc.isNull());
  EXPECT_EQ(AEDisposeDesc(&desc), noErr);  // disposing twice is harmless
  EXPECT_EQ(AEDisposeDesc(nullptr), noErr);
}

// Lists, records and events are made by their own calls and are refused here by type, while a bad
// pointer or size gives paramErr.
TEST(ADescriptor, CreateRefusesWhatIsNotPlainData) {
  struct Case {
    const char *name;
    DescType type;
    const void *data;
    Size size;
    OSErr expected;
  };
  const char x = 'x';
  // Null data is an error only together with a size: the typeNull descriptor below is made from
  // null and 0.
  const Case cases[] = {
      {"list type", typeAEList, nullptr, 0, errAEWrongDataType},
      {"record type", typeAERecord, nullptr, 0, errAEWrongDataType},
      {"event type", typeAppleEvent, nullptr, 0, errAEWrongDataType},
      {"negative size", typeChar, &x, -1, paramErr},
      {"null data with a size", typeChar, nullptr, 4, paramErr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesc desc;
    EXPECT_EQ(AECreateDesc(c.type, c.data, c.size, &desc), c.expected);
    EXPECT_TRUE(desc.isNull());
  }
  ScopedDesc nullDesc;
  // A null descriptor is the successful result here, so the return code is what separates it from
  // the refusals above.
  ASSERT_EQ(AECreateDesc(typeNull, nullptr, 0, &nullDesc), noErr);
  EXPECT_TRUE(nullDesc.isNull());
  EXPECT_EQ(AECreateDesc(typeChar, &x, 1, nullptr), paramErr);
}

// Index 0 and count + 1 append, 1 to count replace, and anything beyond is refused. Reading and
// deleting take only 1 to count.
TEST(AList, PutsGetsReplacesAndDeletesByIndex) {
  ScopedDesc list;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list), noErr);
  EXPECT_EQ(list.d.descriptorType, static_cast<DescType>(typeAEList));
  SInt16 one = 1;
  SInt16 two = 2;
  SInt16 three = 3;
  ASSERT_EQ(AEPutPtr(&list, 0, typeSInt16, &one, 2), noErr);    // 0 appends
  ASSERT_EQ(AEPutPtr(&list, 2, typeSInt16, &two, 2), noErr);    // count + 1 appends
  ASSERT_EQ(AEPutPtr(&list, 1, typeSInt16, &three, 2), noErr);  // replaces the first
  // The list went from 1 to 1, 2 and then to 3, 2. With two items the highest index that can be
  // put is 3, so 4 would leave a gap.
  EXPECT_EQ(AEPutPtr(&list, 4, typeSInt16, &one, 2), errAEIllegalIndex);
  long count = 0;
  ASSERT_EQ(AECountItems(&list, &count), noErr);
  EXPECT_EQ(count, 2);

  ScopedDesc item;
  AEKeyword key = 0;
  ASSERT_EQ(AEGetNthDesc(&list, 1, typeSInt32, &key, &item), noErr);  // converted on the way out
  EXPECT_EQ(item.d.descriptorType, static_cast<DescType>(typeSInt32));
  SInt32 value = 0;
  AEGetDescData(&item, &value, 4);
  EXPECT_EQ(value, 3);
  // The bounds just outside two items. 0 means append when putting but names no item when getting.
  for (long bad : {0L, 3L, -1L}) {
    ScopedDesc none;
    EXPECT_EQ(AEGetNthDesc(&list, bad, typeWildCard, nullptr, &none), errAEIllegalIndex);
    EXPECT_TRUE(none.isNull());
  }
  ASSERT_EQ(AEDeleteItem(&list, 1), noErr);
  ASSERT_EQ(AECountItems(&list, &count), noErr);
  EXPECT_EQ(count, 1);

  // A list holding itself is a copy of what it was, not a loop.
  ASSERT_EQ(AEPutDesc(&list, 0, &list), noErr);
  ASSERT_EQ(AECountItems(&list, &count), noErr);
  // The 2 left after the deletion, and the copy of the list as it stood before the call.
  EXPECT_EQ(count, 2);

  ScopedDesc bytes;
  ASSERT_EQ(AECreateDesc(typeChar, "x", 1, &bytes), noErr);
  // A descriptor of plain bytes has no items, so both putting and counting refuse it by its type.
  EXPECT_EQ(AEPutDesc(&bytes, 0, &item), errAEWrongDataType);
  EXPECT_EQ(AECountItems(&bytes, &count), errAEWrongDataType);
}

// Putting a key that exists replaces its value, so two puts under 'name' leave one item, the
// second.
TEST(ARecord, KeepsOneValueAKeyAndReportsMissingKeys) {
  ScopedDesc record;
  ASSERT_EQ(AECreateList(nullptr, 0, true, &record), noErr);
  ASSERT_EQ(AEPutKeyPtr(&record, fourcc("name"), typeChar, "first", 5), noErr);
  ASSERT_EQ(AEPutKeyPtr(&record, fourcc("name"), typeChar, "second", 6), noErr);
  long count = 0;
  ASSERT_EQ(AECountItems(&record, &count), noErr);
  EXPECT_EQ(count, 1);

  // Three bytes for a value of six: the call succeeds, fills the buffer with "sec" and reports the
  // full size, from which a caller can tell that data was cut off.
  char buffer[3] = {};
  DescType type = 0;
  Size actual = 0;
  ASSERT_EQ(AEGetKeyPtr(&record, fourcc("name"), typeWildCard, &type, buffer, 3, &actual), noErr);
  EXPECT_EQ(type, static_cast<DescType>(typeChar));
  EXPECT_EQ(actual, 6);  // the whole size, though only 3 bytes were copied
  EXPECT_EQ(std::string(buffer, 3), "sec");

  ScopedDesc missing;
  EXPECT_EQ(AEGetKeyDesc(&record, fourcc("none"), typeWildCard, &missing), errAEDescNotFound);
  EXPECT_TRUE(missing.isNull());
  // Deleting is as strict as reading: an absent key is an error, not a silent success.
  EXPECT_EQ(AEDeleteKeyDesc(&record, fourcc("none")), errAEDescNotFound);
  EXPECT_EQ(AEDeleteKeyDesc(&record, fourcc("name")), noErr);

  ScopedDesc nth;
  // The record is empty again after the deletion, so the new field is item 1, and reading it by
  // index also returns its key.
  ASSERT_EQ(AEPutKeyPtr(&record, fourcc("kkkk"), typeChar, "v", 1), noErr);
  AEKeyword key = 0;
  ASSERT_EQ(AEGetNthDesc(&record, 1, typeWildCard, &key, &nth), noErr);
  EXPECT_EQ(key, fourcc("kkkk"));
}

// The copy must not share items with its source: appending to the copy gives it two while the list
// keeps its one.
TEST(ADuplicate, IsIndependentOfTheOriginal) {
  ScopedDesc list;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list), noErr);
  ASSERT_EQ(AEPutPtr(&list, 0, typeChar, "a", 1), noErr);
  ScopedDesc copy;
  ASSERT_EQ(AEDuplicateDesc(&list, &copy), noErr);
  ASSERT_EQ(AEPutPtr(&copy, 0, typeChar, "b", 1), noErr);
  long count = 0;
  AECountItems(&list, &count);
  EXPECT_EQ(count, 1);
  AECountItems(&copy, &count);
  EXPECT_EQ(count, 2);

  // The null descriptor can be duplicated too; success leaves another null descriptor, not an
  // error.
  ScopedDesc nullCopy;
  ScopedDesc nullDesc;
  ASSERT_EQ(AEDuplicateDesc(&nullDesc, &nullCopy), noErr);
  EXPECT_TRUE(nullCopy.isNull());
}

// Attributes and parameters are separate sets with their own calls. What was passed at creation is
// read back as attributes, then a parameter is added and read.
TEST(AnAppleEvent, CarriesItsAttributesAndParameters) {
  const OSType signature = fourcc("MACS");
  ScopedDesc target;
  ASSERT_EQ(AECreateDesc(typeApplSignature, &signature, 4, &target), noErr);
  ScopedDesc event;
  // The 7 is the transaction ID, looked for again below; the return ID is left to be generated.
  ASSERT_EQ(AECreateAppleEvent(kAECoreSuite, kAEGetData, &target, kAutoGenerateReturnID, 7, &event), noErr);
  EXPECT_EQ(event.d.descriptorType, static_cast<DescType>(typeAppleEvent));

  OSType code = 0;
  ASSERT_EQ(AEGetAttributePtr(&event, keyEventClassAttr, typeType, nullptr, &code, 4, nullptr), noErr);
  EXPECT_EQ(code, static_cast<OSType>(kAECoreSuite));
  ASSERT_EQ(AEGetAttributePtr(&event, keyEventIDAttr, typeType, nullptr, &code, 4, nullptr), noErr);
  EXPECT_EQ(code, static_cast<OSType>(kAEGetData));
  AEReturnID returnID = 0;
  // The return ID is a 2-byte integer and the transaction ID a 4-byte one, so type and buffer size
  // have to match each of them.
  ASSERT_EQ(AEGetAttributePtr(&event, keyReturnIDAttr, typeSInt16, nullptr, &returnID, 2, nullptr), noErr);
  EXPECT_GT(returnID, 0);  // generated, not the -1 asked with
  AETransactionID transaction = 0;
  ASSERT_EQ(AEGetAttributePtr(&event, keyTransactionIDAttr, typeSInt32, nullptr, &transaction, 4, nullptr), noErr);
  EXPECT_EQ(transaction, 7);
  ScopedDesc address;
  ASSERT_EQ(AEGetAttributeDesc(&event, keyAddressAttr, typeWildCard, &address), noErr);
  EXPECT_EQ(address.d.descriptorType, static_cast<DescType>(typeApplSignature));
  EXPECT_EQ(codeOf(&address), signature);

  ScopedDesc text;
  ASSERT_EQ(makeUnicode(u"Größe", &text), noErr);
  ASSERT_EQ(AEPutParamDesc(&event, keyDirectObject, &text), noErr);
  ScopedDesc back;
  ASSERT_EQ(AEGetParamDesc(&event, keyDirectObject, typeUnicodeText, &back), noErr);
  EXPECT_EQ(unitsOf(&back), u"Größe");
  ScopedDesc missing;
  // Only the direct object was put, so asking for the data parameter reports a missing descriptor
  // and leaves the result null.
  EXPECT_EQ(AEGetParamDesc(&event, keyAEData, typeWildCard, &missing), errAEDescNotFound);
  EXPECT_TRUE(missing.isNull());

  // The parameter calls refuse what is not an event.
  ScopedDesc record;
  // A record also keeps values under keys, but the parameter calls go by the descriptor's type and
  // not by whether the key could be stored.
  ASSERT_EQ(AECreateList(nullptr, 0, true, &record), noErr);
  ScopedDesc none;
  EXPECT_EQ(AEGetParamDesc(&record, keyDirectObject, typeWildCard, &none), errAENotAppleEvent);
  EXPECT_EQ(AEPutParamPtr(&record, keyErrorNumber, typeSInt16, &returnID, 2), errAENotAppleEvent);
}

// 'errn' is read as a 2-byte integer whatever integer type the handler used.
TEST(AnAppleEvent, ErrorNumberReadsAsShortWhenItFits) {
  // The value is held in the widest type so that one table serves all integer sizes. read is
  // compared only where success is expected.
  struct Case {
    const char *name;
    DescType type;
    SInt64 value;
    OSErr expected;
    SInt16 read;
  };
  // The value decides, not the stored type: -1708 fits the range -32768 to 32767 although stored
  // in 4 bytes, while 70000 does not and must fail rather than be cut down. Text is not parsed,
  // even when it is digits.
  const Case cases[] = {
      {"short", typeSInt16, -43, noErr, -43},
      {"long in range", typeSInt32, -1708, noErr, -1708},
      {"comp in range", typeSInt64, 12, noErr, 12},
      {"long out of range", typeSInt32, 70000, errAECoercionFail, 0},
      {"text", typeChar, 0, errAECoercionFail, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesc reply;
    // A reply can be made without a target; null stands for no address.
    ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply), noErr);
    // Each branch narrows the value into a variable of the stored type first. Pointing at the
    // 8-byte value with a smaller size would pick the right bytes only on some byte orders.
    if (c.type == typeSInt16) {
      const auto v = static_cast<SInt16>(c.value);
      ASSERT_EQ(AEPutParamPtr(&reply, keyErrorNumber, c.type, &v, 2), noErr);
    } else if (c.type == typeSInt32) {
      const auto v = static_cast<SInt32>(c.value);
      ASSERT_EQ(AEPutParamPtr(&reply, keyErrorNumber, c.type, &v, 4), noErr);
    } else if (c.type == typeSInt64) {
      ASSERT_EQ(AEPutParamPtr(&reply, keyErrorNumber, c.type, &c.value, 8), noErr);
    } else {
      ASSERT_EQ(AEPutParamPtr(&reply, keyErrorNumber, c.type, "12", 2), noErr);
    }
    SInt16 read = 0;
    DescType type = 0;
    Size size = 0;
    EXPECT_EQ(AEGetParamPtr(&reply, keyErrorNumber, typeSInt16, &type, &read, 2, &size), c.expected);
    if (c.expected == noErr) {
      EXPECT_EQ(read, c.read);
      // The type and size reported are those after conversion, not those the value was stored
      // with.
      EXPECT_EQ(type, static_cast<DescType>(typeSInt16));
      EXPECT_EQ(size, 2);
    }
  }
  ScopedDesc reply;
  ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &reply), noErr);
  // Starts at 99 to show that a missing parameter leaves the caller's buffer alone, so a default
  // set beforehand survives.
  SInt16 read = 99;
  EXPECT_EQ(AEGetParamPtr(&reply, keyErrorNumber, typeSInt16, nullptr, &read, 2, nullptr), errAEDescNotFound);
  EXPECT_EQ(read, 99);
}

TEST(Coercion, ConvertsTextBetweenTheFormsAPeerMaySend) {
  // The expected result is in units for UTF-16 targets and in bytes for the others; the field that
  // is not used stays empty.
  struct Case {
    const char *name;
    DescType from;
    std::string data;
    DescType to;
    bool ok;
    std::u16string units;  // when to is 'utxt'
    std::string bytes;     // otherwise
  };
  // The literal is split before the e because a hex escape takes every hex digit that follows, so
  // \x9Fe would be read as one number. The camera sign needs four bytes in UTF-8 and a surrogate
  // pair in UTF-16, which makes 12 bytes against 8 units.
  const std::string grosse = "Gr\xC3\xB6\xC3\x9F" "e \xF0\x9F\x93\xB7";
  const std::u16string grosseUnits = u"Größe 📷";
  // The raw bytes of the units in the machine's own order, two for each, so 16 here.
  std::string utxt(reinterpret_cast<const char *>(grosseUnits.data()), grosseUnits.size() * 2);
  // An odd last byte is dropped: 17 bytes give the same 8 units. Ill-formed text is refused even
  // between the two UTF-8 forms, where no byte would need to change. C0 AF is a two-byte spelling
  // of '/', which UTF-8 forbids, and 00 D8 is the lone surrogate D800 in little-endian order.
  const Case cases[] = {
      {"utf8 to utxt", typeUTF8Text, grosse, typeUnicodeText, true, grosseUnits, ""},
      {"TEXT is UTF-8", typeChar, grosse, typeUnicodeText, true, grosseUnits, ""},
      {"utxt to utf8", typeUnicodeText, utxt, typeUTF8Text, true, u"", grosse},
      {"utxt to TEXT", typeUnicodeText, utxt, typeChar, true, u"", grosse},
      {"utf8 to TEXT", typeUTF8Text, grosse, typeChar, true, u"", grosse},
      {"empty", typeUTF8Text, "", typeUnicodeText, true, u"", ""},
      {"utxt with an odd last byte", typeUnicodeText, utxt + "x", typeUTF8Text, true, u"", grosse},
      {"ill-formed UTF-8", typeUTF8Text, "a\xC3", typeUnicodeText, false, u"", ""},
      {"overlong UTF-8", typeChar, "\xC0\xAF", typeUnicodeText, false, u"", ""},
      {"ill-formed between UTF-8 forms", typeUTF8Text, "\xFF", typeChar, false, u"", ""},
      {"lone surrogate", typeUnicodeText, std::string("\x00\xD8", 2), typeUTF8Text, false, u"", ""},
      {"text to integer", typeChar, "12", typeSInt16, false, u"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDesc result;
    const OSErr err = AECoercePtr(c.from, c.data.data(), static_cast<Size>(c.data.size()), c.to, &result);
    if (!c.ok) {
      EXPECT_EQ(err, errAECoercionFail);
      // A failed conversion gives no partial text, only the error and a null result.
      EXPECT_TRUE(result.isNull());
      continue;
    }
    ASSERT_EQ(err, noErr);
    EXPECT_EQ(result.d.descriptorType, c.to);
    if (c.to == typeUnicodeText) {
      EXPECT_EQ(unitsOf(&result), c.units);
    } else {
      EXPECT_EQ(textOf(&result), c.bytes);
    }
  }
}

TEST(Coercion, ConvertsCodesAndRecordsButNotAcrossKinds) {
  const OSType prop = fourcc("prop");
  ScopedDesc type;
  // Between the two code types only the type changes; the four bytes stay as they are.
  ASSERT_EQ(AECoercePtr(typeEnumerated, &prop, 4, typeType, &type), noErr);
  EXPECT_EQ(type.d.descriptorType, static_cast<DescType>(typeType));
  EXPECT_EQ(codeOf(&type), prop);

  ScopedDesc record;
  ASSERT_EQ(AECreateList(nullptr, 0, true, &record), noErr);
  ASSERT_EQ(AEPutKeyPtr(&record, keyAEKeyForm, typeEnumerated, &prop, 4), noErr);
  ScopedDesc spec;
  // A record becomes an object specifier by taking the new type with its fields kept. It need not
  // be complete: this one has only the key form. The way back works the same.
  ASSERT_EQ(AECoerceDesc(&record, typeObjectSpecifier, &spec), noErr);
  EXPECT_EQ(spec.d.descriptorType, static_cast<DescType>(typeObjectSpecifier));
  ScopedDesc form;
  ASSERT_EQ(AEGetKeyDesc(&spec, keyAEKeyForm, typeWildCard, &form), noErr);
  EXPECT_EQ(codeOf(&form), prop);
  ScopedDesc plain;
  ASSERT_EQ(AECoerceDesc(&spec, typeAERecord, &plain), noErr);
  EXPECT_EQ(plain.d.descriptorType, static_cast<DescType>(typeAERecord));

  // A record turns into neither text, a number nor a list, and the list below does not turn into a
  // record, as its items have no keys.
  for (DescType to : {DescType{typeUnicodeText}, DescType{typeSInt16}, DescType{typeAEList}}) {
    SCOPED_TRACE(qz::test::codeName(to));
    ScopedDesc refused;
    EXPECT_EQ(AECoerceDesc(&record, to, &refused), errAECoercionFail);
    EXPECT_TRUE(refused.isNull());
  }
  ScopedDesc list;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list), noErr);
  ScopedDesc refused;
  EXPECT_EQ(AECoerceDesc(&list, typeAERecord, &refused), errAECoercionFail);
  const OSType shortCode = 0;
  // Two bytes are too few for a four-byte code, so the size is checked even though the two types
  // are compatible.
  EXPECT_EQ(AECoercePtr(typeEnumerated, &shortCode, 2, typeType, &refused), errAECoercionFail);
}

TEST(AnObjectSpecifier, HoldsCopiesOfItsPartsAndLeavesInputsWhenAsked) {
  ScopedDesc container;  // the null descriptor: the application itself
  ScopedDesc keyData;
  ASSERT_EQ(makeUnicode(u"Linux:home:a:b", &keyData), noErr);
  ScopedDesc spec;
  // With false the key data must come through the call unchanged, as the next checks show.
  ASSERT_EQ(CreateObjSpecifier(cFolder, &container, formName, &keyData, false, &spec), noErr);
  EXPECT_EQ(spec.d.descriptorType, static_cast<DescType>(typeObjectSpecifier));
  EXPECT_EQ(keyData.d.descriptorType, static_cast<DescType>(typeUnicodeText));  // still the caller's
  EXPECT_EQ(unitsOf(&keyData), u"Linux:home:a:b");

  struct Field {
    AEKeyword key;
    DescType type;
  };
  // The null container is stored as a field of its own with typeNull, not left out, which is why
  // the count is 4.
  const Field fields[] = {{keyAEDesiredClass, typeType},
                          {keyAEContainer, typeNull},
                          {keyAEKeyForm, typeEnumerated},
                          {keyAEKeyData, typeUnicodeText}};
  long count = 0;
  ASSERT_EQ(AECountItems(&spec, &count), noErr);
  EXPECT_EQ(count, 4);
  // Fields are looked up by key here, so their order in the specifier is not tested.
  for (const Field &f : fields) {
    SCOPED_TRACE(qz::test::codeName(f.key));
    ScopedDesc value;
    ASSERT_EQ(AEGetKeyDesc(&spec, f.key, typeWildCard, &value), noErr);
    EXPECT_EQ(value.d.descriptorType, f.type);
  }
  ScopedDesc want;
  AEGetKeyDesc(&spec, keyAEDesiredClass, typeWildCard, &want);
  EXPECT_EQ(codeOf(&want), static_cast<OSType>(cFolder));
  ScopedDesc form;
  AEGetKeyDesc(&spec, keyAEKeyForm, typeWildCard, &form);
  EXPECT_EQ(codeOf(&form), static_cast<OSType>(formName));

  ScopedDesc disposed;
  ASSERT_EQ(makeUnicode(u"x", &disposed), noErr);
  ScopedDesc spec2;
  // With true the inputs are used up: the caller's key data is a null descriptor afterwards, while
  // the specifier has its own copy.
  ASSERT_EQ(CreateObjSpecifier(cFile, &container, formName, &disposed, true, &spec2), noErr);
  EXPECT_TRUE(disposed.isNull());

  ScopedDesc spec3;
  // A null pointer is not the same as a null descriptor: the empty container is accepted, but key
  // data without any descriptor is refused and no specifier is made.
  EXPECT_EQ(CreateObjSpecifier(cFile, &container, formName, nullptr, false, &spec3), errAENotAEDesc);
  EXPECT_TRUE(spec3.isNull());
}

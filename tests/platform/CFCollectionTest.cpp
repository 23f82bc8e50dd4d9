// Arrays, dictionaries, numbers, booleans, data, dates and descriptions.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corefoundation/CFArray.h"
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFData.h"
#include "corefoundation/CFDate.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFRef.h"

namespace {

using qz::adopt;
using qz::CFRef;
using qz::makeString;
using qz::toUTF8;

// The value is a by-value parameter so that its address can be passed on. CFNumberCreate reads as
// many bytes as the type constant says, so constant and argument type must agree: an int64_t with
// kCFNumberSInt64Type, for example.
template <typename T> CFRef<CFNumberRef> number(CFNumberType type, T value) {
  return adopt(CFNumberCreate(nullptr, type, &value));
}

std::vector<std::string> keysOf(CFDictionaryRef dict) {
  // Sized to the count beforehand, because the call below fills a plain array and does not grow
  // it. Passing null for the values skips them.
  std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(dict)));
  CFDictionaryGetKeysAndValues(dict, keys.data(), nullptr);
  std::vector<std::string> names;
  for (const void *key : keys) {
    // The cast is unchecked, so this helper is only for dictionaries whose keys are all strings.
    names.push_back(toUTF8(static_cast<CFStringRef>(key)));
  }
  return names;
}

// The description arrives with a reference the caller must release. The adopting temporary lives
// to the end of the full expression, long enough for toUTF8 to read it.
std::string describe(CFTypeRef cf) { return toUTF8(adopt(CFCopyDescription(cf)).get()); }

TEST(CFArrayTest, EditsKeepOrderAndIgnoreBadIndexes) {
  // The array grows from [b] to [a, b], [a, b, d] and [a, b, c, d]; setting index 3 then replaces
  // d with D and the count stays at 4.
  auto array = adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(array.get(), CFSTR("b"));
  CFArrayInsertValueAtIndex(array.get(), 0, CFSTR("a"));
  CFArrayAppendValue(array.get(), CFSTR("d"));
  CFArrayInsertValueAtIndex(array.get(), 2, CFSTR("c"));
  CFArraySetValueAtIndex(array.get(), 3, CFSTR("D"));
  ASSERT_EQ(CFArrayGetCount(array.get()), 4);
  EXPECT_EQ(describe(array.get()), "(a, b, c, D)");
  // Out of range: nothing changes, nothing is read.
  CFArrayInsertValueAtIndex(array.get(), 9, CFSTR("x"));
  // The valid indexes are 0 to 3, so 4, which equals the count, is already out of range.
  CFArrayRemoveValueAtIndex(array.get(), 4);
  CFArrayRemoveValueAtIndex(array.get(), -1);
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 4), nullptr);
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), -1), nullptr);
  EXPECT_EQ(CFArrayGetCount(array.get()), 4);
  CFArrayRemoveValueAtIndex(array.get(), 1);
  EXPECT_EQ(describe(array.get()), "(a, c, D)");
  CFArrayRemoveAllValues(array.get());
  EXPECT_EQ(CFArrayGetCount(array.get()), 0);
}

TEST(CFArrayTest, EqualityIsElementByElement) {
  const void *values[] = {CFSTR("a"), kCFBooleanTrue};
  auto fixed = adopt(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
  auto built = adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  // makeString builds a separate object, so equality has to compare the contents of the elements
  // and not their addresses.
  CFArrayAppendValue(built.get(), makeString("a").get());
  EXPECT_FALSE(CFEqual(fixed.get(), built.get()));
  CFArrayAppendValue(built.get(), kCFBooleanTrue);
  EXPECT_TRUE(CFEqual(fixed.get(), built.get()));
  // Equal objects must have equal hashes, however they were built; otherwise an array used as a
  // key could not be found again.
  EXPECT_EQ(CFHash(fixed.get()), CFHash(built.get()));
  auto copy = adopt(CFArrayCreateMutableCopy(nullptr, 0, fixed.get()));
  CFArraySetValueAtIndex(copy.get(), 0, CFSTR("b"));
  EXPECT_FALSE(CFEqual(fixed.get(), copy.get()));
  // The change went into the copy only, so the two arrays do not share their storage.
  EXPECT_EQ(toUTF8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(fixed.get(), 0))), "a");
  EXPECT_FALSE(CFEqual(fixed.get(), CFSTR("a"))) << "never equal across types";
}

TEST(CFDictionaryTest, KeysKeepTheirFirstInsertionOrderAndReplaceInPlace) {
  auto dict = adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks));
  // The keys are in neither ascending nor descending order, so a dictionary that sorted them would
  // fail the comparison below.
  for (const char *key : {"zeta", "alpha", "mid", "beta"}) {
    // Both temporaries are released at the end of the statement. The dictionary has to keep its
    // own references, which the kCFType callbacks provide.
    CFDictionarySetValue(dict.get(), makeString(key).get(), makeString(key).get());
  }
  // Set overwrites the value and leaves the key in its slot, so "alpha" stays second. Add does
  // nothing for a key already present, so "mid" keeps its first value.
  CFDictionarySetValue(dict.get(), CFSTR("alpha"), CFSTR("replaced"));
  CFDictionaryAddValue(dict.get(), CFSTR("mid"), CFSTR("not added"));
  CFDictionaryAddValue(dict.get(), CFSTR("omega"), CFSTR("added"));
  EXPECT_EQ(keysOf(dict.get()), (std::vector<std::string>{"zeta", "alpha", "mid", "beta", "omega"}));
  EXPECT_EQ(toUTF8(static_cast<CFStringRef>(CFDictionaryGetValue(dict.get(), CFSTR("alpha")))),
            "replaced");
  EXPECT_EQ(toUTF8(static_cast<CFStringRef>(CFDictionaryGetValue(dict.get(), CFSTR("mid")))), "mid");
  CFDictionaryRemoveValue(dict.get(), CFSTR("alpha"));
  // Removing a key that is not there changes nothing, and the remaining keys close up without
  // changing their order.
  CFDictionaryRemoveValue(dict.get(), CFSTR("absent"));
  EXPECT_EQ(keysOf(dict.get()), (std::vector<std::string>{"zeta", "mid", "beta", "omega"}));
  EXPECT_FALSE(CFDictionaryContainsKey(dict.get(), CFSTR("alpha")));
  // A recognisable starting value shows that a failed lookup leaves the output variable as it was.
  const void *value = CFSTR("untouched");
  EXPECT_FALSE(CFDictionaryGetValueIfPresent(dict.get(), CFSTR("alpha"), &value));
  EXPECT_TRUE(CFEqual(value, CFSTR("untouched")));
  EXPECT_TRUE(CFDictionaryGetValueIfPresent(dict.get(), CFSTR("beta"), &value));
  EXPECT_TRUE(CFEqual(value, CFSTR("beta")));
}

TEST(CFDictionaryTest, LookupIsByValueEvenWhenLarge) {
  auto dict = adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks));
  for (int i = 0; i < 200; ++i) {
    CFDictionarySetValue(dict.get(), makeString("key" + std::to_string(i)).get(),
                         number(kCFNumberIntType, i).get());
  }
  // 149 keys were added after key50. The loop below looks up each one, so an entry lost or mixed
  // up by the removal shows as a missing or wrong number.
  CFDictionaryRemoveValue(dict.get(), makeString("key50").get());
  CFDictionarySetValue(dict.get(), makeString("key7").get(), CFSTR("seven"));
  // 200 insertions less one removal; setting key7 again replaces its value and adds no entry.
  EXPECT_EQ(CFDictionaryGetCount(dict.get()), 199);
  for (int i = 0; i < 200; ++i) {
    const void *found = CFDictionaryGetValue(dict.get(), makeString("key" + std::to_string(i)).get());
    if (i == 50) {
      EXPECT_EQ(found, nullptr);
    } else if (i == 7) {
      EXPECT_TRUE(CFEqual(found, CFSTR("seven")));
    } else {
      // Stops the test here, because the next line reads the number through this pointer.
      ASSERT_NE(found, nullptr) << i;
      int value = -1;
      EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(found), kCFNumberIntType, &value));
      EXPECT_EQ(value, i);
    }
  }
  // Numbers of equal value are one key, whatever their type.
  CFDictionarySetValue(dict.get(), number(kCFNumberSInt64Type, int64_t{3}).get(), CFSTR("int"));
  // The double 3.0 equals the stored int64 3, so this replaces "int". The int8 lookup below then
  // finds "double", which works only if equal numbers of different types also hash alike.
  CFDictionarySetValue(dict.get(), number(kCFNumberDoubleType, 3.0).get(), CFSTR("double"));
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(dict.get(), number(kCFNumberSInt8Type, int8_t{3}).get()),
                      CFSTR("double")));
}

TEST(CFDictionaryTest, EqualityIgnoresOrderAndCopiesAreIndependent) {
  const void *keys[] = {CFSTR("a"), CFSTR("b")};
  const void *values[] = {CFSTR("1"), kCFBooleanFalse};
  auto fixed = adopt(CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks));
  auto reordered = adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(reordered.get(), CFSTR("b"), kCFBooleanFalse);
  // The second insertion of a reversed pair, with "1" as a separate object: neither order nor
  // identity may affect equality.
  CFDictionarySetValue(reordered.get(), CFSTR("a"), makeString("1").get());
  EXPECT_TRUE(CFEqual(fixed.get(), reordered.get()));
  // The hash must not depend on the order of the entries, since equality does not.
  EXPECT_EQ(CFHash(fixed.get()), CFHash(reordered.get()));
  auto copy = adopt(CFDictionaryCreateMutableCopy(nullptr, 0, fixed.get()));
  CFDictionarySetValue(copy.get(), CFSTR("b"), kCFBooleanTrue);
  EXPECT_FALSE(CFEqual(fixed.get(), copy.get()));
  // A plain pointer comparison is enough, as there is a single object for false.
  EXPECT_EQ(CFDictionaryGetValue(fixed.get(), CFSTR("b")), kCFBooleanFalse);
  // An immutable dictionary refuses changes.
  CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(fixed.get()), CFSTR("c"), CFSTR("3"));
  // The attempt to add "c" is ignored without a crash, so the count stays at 2.
  EXPECT_EQ(CFDictionaryGetCount(fixed.get()), 2);
}

TEST(CFDictionaryTest, CopyStringKeysAreNotChangedByTheirCaller) {
  // These callbacks copy a string key on insertion, where the plain kCFType ones would only retain
  // it.
  auto dict = adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks));
  auto key = adopt(CFStringCreateMutableCopy(nullptr, 0, CFSTR("key")));
  CFDictionarySetValue(dict.get(), key.get(), CFSTR("value"));
  // The caller's string now reads "key-changed" while the dictionary's copy still reads "key".
  // With a merely retained key, the stored one would change too and no longer match the hash it
  // was filed under.
  CFStringAppend(key.get(), CFSTR("-changed"));
  EXPECT_NE(CFDictionaryGetValue(dict.get(), CFSTR("key")), nullptr);
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), key.get()), nullptr);
}

TEST(CFNumberTest, ValuesComeBackWholeAndConversionsReportLoss) {
  // Far below the int32 minimum of -2147483648, so the 32-bit read has to report a loss, and
  // negative, so the unsigned read has to as well.
  const int64_t negative = -1234567890123LL;
  auto n = number(kCFNumberSInt64Type, negative);
  int64_t out64 = 0;
  EXPECT_TRUE(CFNumberGetValue(n.get(), kCFNumberSInt64Type, &out64));
  EXPECT_EQ(out64, negative);
  int32_t out32 = 0;
  EXPECT_FALSE(CFNumberGetValue(n.get(), kCFNumberSInt32Type, &out32)) << "does not fit";
  uint64_t outU = 0;
  EXPECT_FALSE(CFNumberGetValue(n.get(), kQZNumberUInt64Type, &outU)) << "negative";
  EXPECT_FALSE(CFNumberIsFloatType(n.get()));

  // 2^64 - 1 has no signed 64-bit form, so it is kept as unsigned and a signed read fails.
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  auto big = number(kQZNumberUInt64Type, top);
  EXPECT_TRUE(QZNumberIsUnsigned64(big.get()));
  EXPECT_TRUE(CFNumberGetValue(big.get(), kQZNumberUInt64Type, &outU));
  EXPECT_EQ(outU, top);
  EXPECT_FALSE(CFNumberGetValue(big.get(), kCFNumberSInt64Type, &out64));
  EXPECT_EQ(describe(big.get()), "18446744073709551615");
  // Created as unsigned, but 5 also fits the signed range. It is therefore treated like any other
  // integer and equals an int 5.
  auto small = number(kQZNumberUInt64Type, uint64_t{5});
  EXPECT_FALSE(QZNumberIsUnsigned64(small.get())) << "in the signed range: a plain integer";
  EXPECT_TRUE(CFEqual(small.get(), number(kCFNumberIntType, 5).get()));

  // -2.5 has an exact binary form, so the double and float reads give it back without loss.
  auto real = number(kCFNumberDoubleType, -2.5);
  EXPECT_TRUE(CFNumberIsFloatType(real.get()));
  double outD = 0;
  EXPECT_TRUE(CFNumberGetValue(real.get(), kCFNumberDoubleType, &outD));
  EXPECT_EQ(outD, -2.5);
  EXPECT_FALSE(CFNumberGetValue(real.get(), kCFNumberIntType, &out32)) << "fraction dropped";
  // A lossy read returns false but still stores the converted value; -2.5 is cut towards zero to
  // -2, not rounded down to -3.
  EXPECT_EQ(out32, -2);
  float outF = 0;
  EXPECT_TRUE(CFNumberGetValue(real.get(), kCFNumberFloat32Type, &outF));
  // The double nearest 0.1 has more digits than a float can hold, so narrowing it counts as a
  // loss, while -2.5 above did not.
  EXPECT_FALSE(CFNumberGetValue(number(kCFNumberDoubleType, 0.1).get(), kCFNumberFloat32Type, &outF));
  EXPECT_FALSE(CFNumberGetValue(number(kCFNumberDoubleType, 1e300).get(), kCFNumberSInt64Type,
                                &out64));
  EXPECT_EQ(describe(real.get()), "-2.5");
  EXPECT_EQ(describe(number(kCFNumberSInt8Type, int8_t{-7}).get()), "-7");

  EXPECT_TRUE(CFEqual(number(kCFNumberDoubleType, 3.0).get(), number(kCFNumberIntType, 3).get()));
  EXPECT_FALSE(CFEqual(number(kCFNumberDoubleType, 3.5).get(), number(kCFNumberIntType, 3).get()));
  // The double is 2^63 and the integer 2^63 - 1. Converting the integer to double would round it
  // up to 2^63 and make the two look equal, so the comparison has to be exact.
  EXPECT_FALSE(CFEqual(number(kCFNumberDoubleType, 9223372036854775808.0).get(),
                       number(kCFNumberSInt64Type, std::numeric_limits<int64_t>::max()).get()));
  // An unknown type code gives no object, as the number of bytes to read would be undefined.
  EXPECT_EQ(CFNumberCreate(nullptr, static_cast<CFNumberType>(77), &out32), nullptr);
}

TEST(CFScalarTest, BooleansDataAndDates) {
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
  EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
  EXPECT_EQ(describe(kCFBooleanFalse), "false");

  const UInt8 bytes[] = {0x00, 0xAB, 0xFF};
  auto data = adopt(CFDataCreate(nullptr, bytes, 3));
  ASSERT_EQ(CFDataGetLength(data.get()), 3);
  EXPECT_EQ(CFDataGetBytePtr(data.get())[1], 0xAB);
  EXPECT_TRUE(CFEqual(data.get(), adopt(CFDataCreate(nullptr, bytes, 3)).get()));
  // The shorter data is a prefix of the longer, so the length has to take part in the comparison.
  EXPECT_FALSE(CFEqual(data.get(), adopt(CFDataCreate(nullptr, bytes, 2)).get()));
  EXPECT_EQ(describe(data.get()), "<00abff>");
  // A null pointer is accepted when the length is 0 and gives an empty object.
  EXPECT_EQ(CFDataGetLength(adopt(CFDataCreate(nullptr, nullptr, 0)).get()), 0);

  // Absolute time counts seconds from 2001-01-01 00:00:00 UTC. 86400 is one day and 3661 is 1 h 1
  // min 1 s, which makes 90061 and the time expected below.
  auto date = adopt(CFDateCreate(nullptr, 86400.0 + 3661.0));
  EXPECT_EQ(CFDateGetAbsoluteTime(date.get()), 90061.0);
  EXPECT_EQ(describe(date.get()), "2001-01-02 01:01:01 +0000");
  // Times before the reference date are negative, and the day has to be rounded down: -1 is the
  // last second of 2000, not a second on 1 January.
  EXPECT_EQ(describe(adopt(CFDateCreate(nullptr, -1.0)).get()), "2000-12-31 23:59:59 +0000");
  EXPECT_TRUE(CFEqual(date.get(), adopt(CFDateCreate(nullptr, 90061.0)).get()));
}

TEST(CFDescriptionTest, NestedObjectsDescribeThemselves) {
  auto dict = adopt(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks));
  const void *values[] = {CFSTR("x"), kCFBooleanTrue};
  // The array is a temporary, so after this statement only the dictionary's reference keeps it
  // alive.
  CFDictionarySetValue(dict.get(), CFSTR("list"),
                       adopt(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks)).get());
  CFDictionarySetValue(dict.get(), CFSTR("n"), number(kCFNumberIntType, 12).get());
  // Entries appear in insertion order and each ends in "; ", which is why a space stands before
  // the closing brace. The nested array is written with its own description.
  EXPECT_EQ(describe(dict.get()), "{list = (x, true); n = 12; }");
  EXPECT_EQ(describe(nullptr), "(null)");
  // %@ inserts the object's description, so the text between the angle brackets has to equal the
  // one checked above.
  auto made = adopt(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("<%@>"), dict.get()));
  EXPECT_EQ(toUTF8(made.get()), "<{list = (x, true); n = 12; }>");
}

}  // namespace

// Numbers: signed 64-bit, unsigned 64-bit above the signed range, or double.
#include "CFNumber.h"

#include "CFObject_p.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Holds a number in one of three forms and converts between them and C types by value.
// CFNumberCreate picks the form once: an unsigned value that fits the signed range is stored as
// signed, so each integer has a single form, and equality and hashing rely on that. Reads through
// CFNumberGetValue go to storeInteger for integer types, or to asDouble with exactAsDouble for
// floating ones, and report whether the value came through unchanged. Comparisons across forms
// test whether a double holds exactly an integer, and hashing follows the same rule.
enum class Kind { Signed, Unsigned, Float };

}  // namespace

struct __QZNumber final : qz::cf::Object {
  CFTypeID typeID() const override { return qz::cf::kNumberTypeID; }
  bool equal(const Object &other) const override;
  CFHashCode hash() const override;
  void appendDescription(qz::cf::UString &out) const override {
    char text[64];
    // One byte stays back for the terminator, since to_chars writes none; the line after the
    // switch adds it at end.
    char *const last = text + sizeof text - 1;
    char *end = text;
    switch (kind) {
    case Kind::Signed:
      end = text + snprintf(text, sizeof text, "%lld", static_cast<long long>(s));
      break;
    case Kind::Unsigned:
      end = text + snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(u));
      break;
    case Kind::Float:
      end = std::to_chars(text, last, d).ptr;
      break;
    }
    *end = '\0';
    qz::cf::appendASCII(out, text);
  }

  // Selects which of s, u and d carries the value; the other two stay zero and must not be read.
  Kind kind = Kind::Signed;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0.0;
};

namespace {

// 2^63 as a double, exactly.
constexpr double kTwo63 = 9223372036854775808.0;

// Whether a double holds exactly the integer value of n.
bool sameSigned(double value, int64_t n) {
  // Written as a negated test so that NaN fails it too. The upper bound is exclusive because
  // casting 2^63 to int64_t is undefined.
  if (!(value >= -kTwo63 && value < kTwo63)) {
    return false;
  }
  // Compares as integers, not doubles: 9007199254740993 would round to 9007199254740992.0 and seem
  // equal to it, but the cast back gives ...992 and the answer is false.
  return value == std::trunc(value) && static_cast<int64_t>(value) == n;
}
bool sameUnsigned(double value, uint64_t n) {
  if (!(value >= 0.0 && value < 2.0 * kTwo63)) {
    return false;
  }
  return value == std::trunc(value) && static_cast<uint64_t>(value) == n;
}

}  // namespace

bool __QZNumber::equal(const Object &other) const {
  // The cast relies on the caller having matched the type IDs, as Object::equal requires.
  const auto &that = static_cast<const __QZNumber &>(other);
  if (kind == that.kind) {
    switch (kind) {
    case Kind::Signed:
      return s == that.s;
    case Kind::Unsigned:
      return u == that.u;
    case Kind::Float:
      // NaN counts as equal to NaN, so a NaN number equals itself and can be found again as a key.
      return d == that.d || (std::isnan(d) && std::isnan(that.d));
    }
  }
  // Unsigned values all lie above the signed range: never equal to a signed.
  if (kind == Kind::Float) {
    return that.kind == Kind::Signed ? sameSigned(d, that.s) : sameUnsigned(d, that.u);
  }
  if (that.kind == Kind::Float) {
    return kind == Kind::Signed ? sameSigned(that.d, s) : sameUnsigned(that.d, u);
  }
  return false;
}

CFHashCode __QZNumber::hash() const {
  // Equal values hash alike: integral doubles hash as their integer.
  switch (kind) {
  case Kind::Signed:
    return static_cast<CFHashCode>(s);
  case Kind::Unsigned:
    return static_cast<CFHashCode>(u);
  case Kind::Float:
    // 3.0 hashes as the integer 3, which it equals. Negative zero also lands here and hashes as 0,
    // like 0.0.
    if (d >= -kTwo63 && d < kTwo63 && d == std::trunc(d)) {
      return static_cast<CFHashCode>(static_cast<int64_t>(d));
    }
    // Covers whole doubles from 2^63 up to 2^64, which can equal a number of the Unsigned kind.
    if (d >= 0.0 && d < 2.0 * kTwo63 && d == std::trunc(d)) {
      return static_cast<CFHashCode>(static_cast<uint64_t>(d));
    }
    // NaNs may differ in their bits yet compare equal here, so they share one hash.
    if (std::isnan(d)) {
      return 0x7FF8;
    }
    uint64_t bits = 0;
    // What is left are fractions, infinities and values beyond both integer ranges. Zeros were
    // handled above, so equal doubles here have equal bits.
    memcpy(&bits, &d, sizeof bits);
    return static_cast<CFHashCode>(bits);
  }
  return 0;
}

namespace {

template <typename T> T readAs(const void *valuePtr) {
  T value;
  // Copying bytes puts no alignment demand on valuePtr, but it reads sizeof(T) bytes, so the
  // caller's type must match its variable.
  memcpy(&value, valuePtr, sizeof value);
  return value;
}

template <typename T> void writeAs(void *valuePtr, T value) {
  memcpy(valuePtr, &value, sizeof value);
}

// Stores the number as the integer type T; false when it had to change.
template <typename T> bool storeInteger(const __QZNumber &number, void *valuePtr) {
  using Limits = std::numeric_limits<T>;
  switch (number.kind) {
  case Kind::Signed: {
    const int64_t n = number.s;
    bool fits = false;
    if constexpr (Limits::is_signed) {
      fits = n >= static_cast<int64_t>(Limits::min()) && n <= static_cast<int64_t>(Limits::max());
    } else {
      // The sign is tested first; a negative n cast to unsigned would turn into a huge value.
      fits = n >= 0 && static_cast<uint64_t>(n) <= static_cast<uint64_t>(Limits::max());
    }
    // An integer that does not fit keeps its low bits: 300 stored as int8_t becomes 44, and the
    // result is false.
    writeAs(valuePtr, static_cast<T>(n));
    return fits;
  }
  case Kind::Unsigned: {
    const uint64_t n = number.u;
    writeAs(valuePtr, static_cast<T>(n));
    return n <= static_cast<uint64_t>(Limits::max());
  }
  case Kind::Float: {
    const double d = number.d;
    const double low = static_cast<double>(Limits::min());
    // max()+1 as a double, exactly (a power of two).
    const double high =
        Limits::is_signed ? -low : 2.0 * (static_cast<double>(Limits::max() / 2) + 1.0);
    // The range is half open, -128 <= d < 128 for int8_t, so 127.5 passes and is truncated to 127.
    // NaN fails the test.
    if (!(d >= low && d < high)) {
      // Doubles out of range are clamped, unlike integers: 1e30 as int32_t gives the maximum, and
      // NaN gives 0. The cast below would be undefined for them.
      writeAs(valuePtr, std::isnan(d) ? T{0} : (d < 0 ? Limits::min() : Limits::max()));
      return false;
    }
    const double whole = std::trunc(d);
    writeAs(valuePtr, static_cast<T>(whole));
    // 2.9 is stored as 2 and answers false; 2.0 answers true.
    return whole == d;
  }
  }
  return false;
}

// Rounds to the nearest double when an integer needs more than 53 bits; exactAsDouble tells
// whether that happened.
double asDouble(const __QZNumber &number) {
  switch (number.kind) {
  case Kind::Signed:
    return static_cast<double>(number.s);
  case Kind::Unsigned:
    return static_cast<double>(number.u);
  case Kind::Float:
    return number.d;
  }
  return 0.0;
}

bool exactAsDouble(const __QZNumber &number, double value) {
  switch (number.kind) {
  case Kind::Signed:
    return sameSigned(value, number.s);
  case Kind::Unsigned:
    return sameUnsigned(value, number.u);
  case Kind::Float:
    return true;
  }
  return false;
}

}  // namespace

CFTypeID CFNumberGetTypeID(void) {
  return qz::cf::kNumberTypeID;
}

CFNumberRef CFNumberCreate(CFAllocatorRef /*alloc*/, CFNumberType type, const void *valuePtr) {
  if (valuePtr == nullptr) {
    return nullptr;
  }
  // Starts as Signed zero with one reference, which passes to the caller.
  auto *number = new __QZNumber;
  auto setSigned = [number](int64_t n) { number->s = n; };
  switch (type) {
  case kCFNumberSInt8Type:
    setSigned(readAs<int8_t>(valuePtr));
    break;
  case kCFNumberSInt16Type:
    setSigned(readAs<int16_t>(valuePtr));
    break;
  case kCFNumberSInt32Type:
  case kCFNumberIntType:
    setSigned(readAs<int32_t>(valuePtr));
    break;
  case kCFNumberSInt64Type:
  case kCFNumberLongLongType:
    setSigned(readAs<int64_t>(valuePtr));
    break;
  case kCFNumberLongType:
  case kCFNumberCFIndexType:
    setSigned(readAs<long>(valuePtr));
    break;
  case kCFNumberFloat32Type:
    number->kind = Kind::Float;
    number->d = static_cast<double>(readAs<float>(valuePtr));
    break;
  case kCFNumberFloat64Type:
  case kCFNumberDoubleType:
    number->kind = Kind::Float;
    number->d = readAs<double>(valuePtr);
    break;
  case kQZNumberUInt64Type: {
    const auto n = readAs<uint64_t>(valuePtr);
    // Only values above INT64_MAX become Unsigned. Storing 5 that way would make it unequal to a
    // signed 5, because equal() treats the two kinds as disjoint.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      number->kind = Kind::Unsigned;
      number->u = n;
    } else {
      setSigned(static_cast<int64_t>(n));
    }
    break;
  }
  default:
    // Nothing else holds the object yet, so it is deleted directly.
    delete number;
    return nullptr;
  }
  return number;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void *valuePtr) {
  // Nothing is written in this case, nor for an unknown type, so false alone does not prove that
  // valuePtr was filled.
  if (number == nullptr || valuePtr == nullptr) {
    return false;
  }
  switch (type) {
  case kCFNumberSInt8Type:
    return storeInteger<int8_t>(*number, valuePtr);
  case kCFNumberSInt16Type:
    return storeInteger<int16_t>(*number, valuePtr);
  case kCFNumberSInt32Type:
  case kCFNumberIntType:
    return storeInteger<int32_t>(*number, valuePtr);
  case kCFNumberSInt64Type:
  case kCFNumberLongLongType:
    return storeInteger<int64_t>(*number, valuePtr);
  case kCFNumberLongType:
  case kCFNumberCFIndexType:
    return storeInteger<long>(*number, valuePtr);
  case kQZNumberUInt64Type:
    return storeInteger<uint64_t>(*number, valuePtr);
  case kCFNumberFloat32Type: {
    const double d = asDouble(*number);
    const auto f = static_cast<float>(d);
    writeAs(valuePtr, f);
    // Two steps can lose digits: integer to double, then double to float. 16777217 is exact as a
    // double but becomes 16777216 as a float, so the answer is false. NaN needs its own test
    // because it never equals itself.
    return exactAsDouble(*number, d) && (static_cast<double>(f) == d || std::isnan(d));
  }
  case kCFNumberFloat64Type:
  case kCFNumberDoubleType: {
    const double d = asDouble(*number);
    writeAs(valuePtr, d);
    return exactAsDouble(*number, d);
  }
  }
  return false;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  // The stored kind decides, not the value: 3.0 is still a float.
  return number != nullptr && number->kind == Kind::Float;
}

Boolean QZNumberIsUnsigned64(CFNumberRef number) {
  return number != nullptr && number->kind == Kind::Unsigned;
}

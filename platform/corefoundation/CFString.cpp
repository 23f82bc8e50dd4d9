// Strings: creation, access, conversion, comparison, searching and case
// mapping. All Unicode work goes through ICU, always with the root rules.
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

// Implements strings as sequences of UTF-16 units, with conversion, comparison, searching and case
// mapping on top. Input is decoded to units on creation and encoded again only when read out as
// text; lengths, ranges and positions count units, not characters. Most conversions and case
// operations try a plain ASCII loop first and call ICU otherwise, after checking that the length
// fits its 32-bit parameters. Functions that change a string act only if it was created mutable.
// UCHAR_TYPE must be defined before any ICU header is read, as it sets the unit type in ICU's
// signatures.
#define UCHAR_TYPE uint16_t
#include "CFArray.h"
#include "CFString_p.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

using qz::cf::UString;

namespace {

// ICU takes int32_t lengths.
bool fitsICU(size_t length) {
  // A quarter of the limit leaves room for output that grows: encodeUTF8 sizes its buffer at three
  // bytes per unit, and 536870911 * 3 still fits an int32_t.
  return length <= static_cast<size_t>(INT32_MAX) / 4;
}

bool isASCII(const UInt8 *bytes, size_t length) {
  UInt8 any = 0;
  for (size_t i = 0; i < length; ++i) {
    // Gathers the bits of all bytes and tests the top one once after the loop. Empty input counts
    // as ASCII, and its pointer is not read.
    any |= bytes[i];
  }
  return (any & 0x80) == 0;
}

bool isASCII(const UniChar *units, size_t length) {
  UniChar any = 0;
  for (size_t i = 0; i < length; ++i) {
    any |= units[i];
  }
  return (any & 0xFF80) == 0;
}

UniChar asciiLower(UniChar unit) {
  return (unit >= 'A' && unit <= 'Z') ? static_cast<UniChar>(unit + ('a' - 'A')) : unit;
}

bool validRange(CFStringRef str, CFRange range) {
  const auto length = static_cast<CFIndex>(str->units.size());
  // Compares against length - location rather than adding the two, which could overflow. With 5
  // units, location 3 allows a length up to 2, and location 5 allows only an empty range. str must
  // not be null.
  return range.location >= 0 && range.length >= 0 && range.location <= length &&
         range.length <= length - range.location;
}

size_t toSize(CFIndex value) {
  return static_cast<size_t>(value);
}

}  // namespace

namespace qz::cf {

// Appends to out rather than replacing it. On failure out keeps its former content, which
// appendUTF8 relies on when it tries again with substitution.
bool decodeUTF8(const UInt8 *bytes, size_t length, UString &out) {
  if (length == 0) {
    return true;
  }
  const size_t start = out.size();
  if (isASCII(bytes, length)) {
    out.resize(start + length);
    for (size_t i = 0; i < length; ++i) {
      out[start + i] = bytes[i];
    }
    return true;
  }
  if (!fitsICU(length)) {
    return false;
  }
  // UTF-16 never needs more units than UTF-8 has bytes.
  out.resize(start + length);
  int32_t produced = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Strict conversion: an ill-formed sequence makes the call fail instead of being replaced.
  u_strFromUTF8(out.data() + start, static_cast<int32_t>(length), &produced,
                reinterpret_cast<const char *>(bytes), static_cast<int32_t>(length), &status);
  if (U_FAILURE(status)) {
    out.resize(start);
    return false;
  }
  // The buffer was sized for the worst case, so the unused tail is cut off: the three bytes of
  // U+20AC yield one unit.
  out.resize(start + static_cast<size_t>(produced));
  return true;
}

// The reverse of decodeUTF8, with the same promise: it appends, and leaves out as it was on
// failure. An unpaired surrogate makes it fail, as UTF-8 has no form for it.
bool encodeUTF8(const UniChar *units, size_t length, std::string &out) {
  if (length == 0) {
    return true;
  }
  const size_t start = out.size();
  if (isASCII(units, length)) {
    out.resize(start + length);
    for (size_t i = 0; i < length; ++i) {
      out[start + i] = static_cast<char>(units[i]);
    }
    return true;
  }
  if (!fitsICU(length)) {
    return false;
  }
  // Three bytes per unit is enough: a single unit needs at most three, and a surrogate pair needs
  // four for its two units.
  out.resize(start + length * 3);
  int32_t produced = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data() + start, static_cast<int32_t>(length * 3), &produced, units,
              static_cast<int32_t>(length), &status);
  if (U_FAILURE(status)) {
    out.resize(start);
    return false;
  }
  out.resize(start + static_cast<size_t>(produced));
  return true;
}

void appendUTF8(UString &out, const char *utf8, size_t length) {
  const auto *bytes = reinterpret_cast<const UInt8 *>(utf8);
  if (decodeUTF8(bytes, length, out)) {
    return;
  }
  // Text that is not ours to refuse (descriptions, constants): keep what is
  // readable and mark the rest.
  if (!fitsICU(length)) {
    return;
  }
  const size_t start = out.size();
  out.resize(start + length);
  int32_t produced = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data() + start, static_cast<int32_t>(length), &produced, utf8,
                       static_cast<int32_t>(length), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? start + static_cast<size_t>(produced) : start);
}

}  // namespace qz::cf

CFTypeID CFStringGetTypeID(void) {
  return qz::cf::kStringTypeID;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef /*alloc*/, const UInt8 *bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) {
  // A null pointer is accepted only with a zero count, which gives an empty string. External
  // representations are refused rather than read as plain bytes.
  if (numBytes < 0 || (bytes == nullptr && numBytes != 0) || isExternalRepresentation) {
    return nullptr;
  }
  const size_t length = toSize(numBytes);
  UString units;
  switch (encoding) {
  case kCFStringEncodingUTF8:
    if (!qz::cf::decodeUTF8(bytes, length, units)) {
      return nullptr;
    }
    break;
  case kCFStringEncodingASCII:
    if (!isASCII(bytes, length)) {
      return nullptr;
    }
    units.assign(bytes, bytes + length);
    break;
  case kCFStringEncodingUTF16:
    // Two bytes make one unit, so an odd count cannot be UTF-16.
    if (length % 2 != 0) {
      return nullptr;
    }
    units.resize(length / 2);
    // bytes may be null when the length is zero, and memcpy must not be given a null pointer even
    // then.
    if (length != 0) {
      // Units are taken in the machine's byte order and are not checked for pairing. A string can
      // therefore hold a lone surrogate, which later makes its UTF-8 conversion fail.
      memcpy(units.data(), bytes, length);
    }
    break;
  default:
    return nullptr;
  }
  return qz::cf::makeString(std::move(units));
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                      CFStringEncoding encoding) {
  if (cStr == nullptr) {
    return nullptr;
  }
  // The length comes from strlen, so the text ends at the first zero byte; CFStringCreateWithBytes
  // can carry zeros inside the text.
  return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8 *>(cStr),
                                 static_cast<CFIndex>(strlen(cStr)), encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef /*alloc*/, const UniChar *chars,
                                         CFIndex numChars) {
  if (numChars < 0 || (chars == nullptr && numChars != 0)) {
    return nullptr;
  }
  return qz::cf::makeString(numChars == 0 ? UString() : UString(chars, toSize(numChars)));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef /*alloc*/, CFStringRef str) {
  if (str == nullptr) {
    return nullptr;
  }
  // An immutable string cannot change, so a copy is the same object with one more reference. A
  // mutable one is duplicated, so that later edits do not show in the copy. Either way the caller
  // owns one reference.
  if (!str->mutableString) {
    CFRetain(str);
    return str;
  }
  return qz::cf::makeString(str->units);
}

CFStringRef CFStringCreateWithSubstring(CFAllocatorRef /*alloc*/, CFStringRef str, CFRange range) {
  if (str == nullptr || !validRange(str, range)) {
    return nullptr;
  }
  return qz::cf::makeString(str->units.substr(toSize(range.location), toSize(range.length)));
}

CFIndex CFStringGetLength(CFStringRef str) {
  return str == nullptr ? 0 : static_cast<CFIndex>(str->units.size());
}

UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex index) {
  if (str == nullptr || index < 0 || toSize(index) >= str->units.size()) {
    // Zero also stands for a real U+0000 in the text, so callers that must tell the two apart
    // check the length first.
    return 0;
  }
  return str->units[toSize(index)];
}

void CFStringGetCharacters(CFStringRef str, CFRange range, UniChar *buffer) {
  if (str == nullptr || buffer == nullptr || !validRange(str, range) || range.length == 0) {
    return;
  }
  // Copies exactly range.length units and adds no terminator; the buffer must have room for them.
  memcpy(buffer, str->units.data() + range.location, toSize(range.length) * sizeof(UniChar));
}

const UniChar *CFStringGetCharactersPtr(CFStringRef str) {
  // Points into the string's own storage. It is borrowed: it must not be used after the string is
  // changed or freed.
  return str == nullptr ? nullptr : str->units.data();
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) {
    return 0;
  }
  CFIndex perUnit = 0;
  switch (encoding) {
  case kCFStringEncodingUTF8:
    perUnit = 3;
    break;
  case kCFStringEncodingUTF16:
    perUnit = 2;
    break;
  case kCFStringEncodingASCII:
  case kCFStringEncodingMacRoman:
    perUnit = 1;
    break;
  default:
    return 0;
  }
  // Divides instead of multiplying, so the test itself cannot overflow.
  if (length > LONG_MAX / perUnit) {
    return 0;
  }
  return length * perUnit;
}

// Writes the whole text with its terminator or leaves the buffer untouched; it never cuts the text
// short. "abc" needs a bufferSize of at least 4.
Boolean CFStringGetCString(CFStringRef str, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  if (str == nullptr || buffer == nullptr || bufferSize <= 0) {
    return false;
  }
  const UString &units = str->units;
  switch (encoding) {
  case kCFStringEncodingUTF8: {
    const size_t capacity = toSize(bufferSize) - 1;
    if (isASCII(units.data(), units.size())) {
      if (units.size() > capacity) {
        return false;
      }
      for (size_t i = 0; i < units.size(); ++i) {
        buffer[i] = static_cast<char>(units[i]);
      }
      buffer[units.size()] = '\0';
      return true;
    }
    std::string text;
    // The encoded size is not known beforehand, so the text is built aside and copied only once it
    // is known to fit.
    if (!qz::cf::encodeUTF8(units, text) || text.size() > capacity) {
      return false;
    }
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
  }
  case kCFStringEncodingASCII:
    if (!isASCII(units.data(), units.size()) || units.size() >= toSize(bufferSize)) {
      return false;
    }
    for (size_t i = 0; i < units.size(); ++i) {
      buffer[i] = static_cast<char>(units[i]);
    }
    buffer[units.size()] = '\0';
    return true;
  default:
    return false;
  }
}

CFMutableStringRef CFStringCreateMutable(CFAllocatorRef /*alloc*/, CFIndex /*maxLength*/) {
  return new __QZString(UString(), true);
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef /*alloc*/, CFIndex /*maxLength*/,
                                             CFStringRef str) {
  // A null source gives an empty mutable string, not a null result.
  return new __QZString(str == nullptr ? UString() : str->units, true);
}

// Changing a string that was not made mutable (a constant above all) is
// refused silently: the caller broke the contract, other holders must not see
// the change.
void CFStringReplace(CFMutableStringRef str, CFRange range, CFStringRef replacement) {
  if (str == nullptr || !str->mutableString || !validRange(str, range)) {
    return;
  }
  // A null or empty replacement simply deletes the range.
  if (replacement == nullptr || replacement->units.empty()) {
    str->units.erase(toSize(range.location), toSize(range.length));
    return;
  }
  if (replacement == str) {
    // When a string is inserted into itself, the copy keeps the inserted text fixed while the
    // units are rewritten.
    const UString copy = replacement->units;
    str->units.replace(toSize(range.location), toSize(range.length), copy);
    return;
  }
  str->units.replace(toSize(range.location), toSize(range.length), replacement->units);
}

void CFStringAppend(CFMutableStringRef str, CFStringRef appended) {
  if (str == nullptr || !str->mutableString || appended == nullptr) {
    return;
  }
  if (appended == str) {
    const UString copy = appended->units;
    str->units += copy;
    return;
  }
  str->units += appended->units;
}

void CFStringAppendCharacters(CFMutableStringRef str, const UniChar *chars, CFIndex numChars) {
  if (str == nullptr || !str->mutableString || chars == nullptr || numChars <= 0) {
    return;
  }
  str->units.append(chars, toSize(numChars));
}

void CFStringLowercase(CFMutableStringRef str, CFLocaleRef /*locale*/) {
  if (str == nullptr || !str->mutableString || str->units.empty()) {
    return;
  }
  UString &units = str->units;
  // ASCII text keeps its length when lowered, so it can be changed in place.
  if (isASCII(units.data(), units.size())) {
    for (UniChar &unit : units) {
      unit = asciiLower(unit);
    }
    return;
  }
  if (!fitsICU(units.size())) {
    return;
  }
  const auto length = static_cast<int32_t>(units.size());
  // Lower case can be longer than the text (U+0130 becomes i + U+0307):
  // ask ICU for the size first. The root locale "" keeps the environment's
  // language (Turkish rules above all) out of it.
  UErrorCode status = U_ZERO_ERROR;
  const int32_t needed = u_strToLower(nullptr, 0, units.data(), length, "", &status);
  // Overflow is the expected answer to a call with no buffer, and needed is valid then; any other
  // failure leaves the string as it was.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return;
  }
  UString lowered(static_cast<size_t>(needed), 0);
  status = U_ZERO_ERROR;
  // The buffer has exactly the needed size, with no room for ICU's terminator. ICU reports that as
  // a warning, which U_FAILURE does not count.
  u_strToLower(lowered.data(), needed, units.data(), length, "", &status);
  if (U_FAILURE(status)) {
    return;
  }
  units = std::move(lowered);
}

namespace {

CFComparisonResult sign(int difference) {
  if (difference < 0) {
    return kCFCompareLessThan;
  }
  return difference > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

CFComparisonResult compareUnits(const UString &a, const UString &b) {
  return sign(a.compare(b));
}

// Full case folding of text, remembering for every folded unit the position
// in text of the code point it came from, and whether it is the first unit
// of that code point's folding (matches must start and end on those).
struct Folded {
  UString units;
  std::vector<size_t> source;
  std::vector<bool> first;
};

Folded fold(const UString &text, bool keepMap) {
  Folded folded;
  folded.units.reserve(text.size());
  if (keepMap) {
    folded.source.reserve(text.size());
    folded.first.reserve(text.size());
  }
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const UniChar unit = text[i];
    if (unit < 0x80) {
      folded.units.push_back(asciiLower(unit));
      ++i;
    } else {
      size_t width = 1;
      // A surrogate pair is folded as one code point. A lone surrogate keeps a width of one and
      // goes through by itself.
      if (U16_IS_LEAD(unit) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
        width = 2;
      }
      // A full folding is at most three units for each unit folded.
      UniChar out[8];
      UErrorCode status = U_ZERO_ERROR;
      const int32_t produced = u_strFoldCase(out, 8, text.data() + i, static_cast<int32_t>(width),
                                             U_FOLD_CASE_DEFAULT, &status);
      if (U_FAILURE(status) || produced <= 0) {
        // If folding fails or yields nothing, the original units stay, so non-empty text never
        // folds to empty text.
        folded.units.append(text, i, width);
      } else {
        folded.units.append(out, static_cast<size_t>(produced));
      }
      i += width;
    }
    if (keepMap) {
      // Before each step source is as long as units, so the difference is what this code point
      // added. For U+00DF, which folds to "ss", it is 2: both units get the same source position,
      // and only the first is marked as first.
      const size_t added = folded.units.size() - folded.source.size();
      for (size_t k = 0; k < added; ++k) {
        folded.source.push_back(start);
        folded.first.push_back(k == 0);
      }
    }
  }
  return folded;
}

bool matchesAt(const UString &haystack, size_t at, const UString &needle) {
  // at must not exceed the haystack's size, or compare throws; callers rule that out by checking
  // sizes first.
  return haystack.compare(at, needle.size(), needle) == 0;
}

// Candidate positions of needle in haystack, forwards or backwards, only at
// the start (or, backwards, the end) when anchored. accept() decides whether
// a match counts; answers the first accepted start, or npos.
template <typename Accept>
size_t search(const UString &haystack, const UString &needle, CFStringCompareFlags options,
              Accept accept) {
  // Also keeps the subtraction below from wrapping around.
  if (needle.size() > haystack.size()) {
    return UString::npos;
  }
  const size_t last = haystack.size() - needle.size();
  const bool backwards = (options & kCFCompareBackwards) != 0;
  const bool anchored = (options & kCFCompareAnchored) != 0;
  if (anchored) {
    // Anchored search tests a single position, the very start or the last place where needle fits,
    // and does not look further.
    const size_t at = backwards ? last : 0;
    return matchesAt(haystack, at, needle) && accept(at) ? at : UString::npos;
  }
  if (!backwards) {
    // Moves on by one unit, not by the needle's length, because a rejected match can overlap a
    // good one. Searching "ss" in "s" followed by U+00DF folds to "sss": the match at 0 ends
    // inside the folded character and is refused, the one at 1 is accepted.
    for (size_t at = haystack.find(needle); at != UString::npos;
         at = haystack.find(needle, at + 1)) {
      if (accept(at)) {
        return at;
      }
    }
    return UString::npos;
  }
  // Position 0 must end the loop explicitly: at - 1 would wrap to npos, and rfind would start
  // again from the end.
  for (size_t at = haystack.rfind(needle); at != UString::npos;
       at = at == 0 ? UString::npos : haystack.rfind(needle, at - 1)) {
    if (accept(at)) {
      return at;
    }
  }
  return UString::npos;
}

}  // namespace

// Null counts as an empty string, so two nulls compare equal. Without the case flag the order is
// that of the raw UTF-16 units, not a language's alphabetical order.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options) {
  const UString empty;
  const UString &left = a == nullptr ? empty : a->units;
  const UString &right = b == nullptr ? empty : b->units;
  if ((options & kCFCompareCaseInsensitive) == 0) {
    return compareUnits(left, right);
  }
  if (isASCII(left.data(), left.size()) && isASCII(right.data(), right.size())) {
    const size_t common = std::min(left.size(), right.size());
    for (size_t i = 0; i < common; ++i) {
      const UniChar x = asciiLower(left[i]);
      const UniChar y = asciiLower(right[i]);
      if (x != y) {
        return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
      }
    }
    // With equal common parts the shorter string comes first: "ab" sorts before "ABC".
    return sign(left.size() < right.size() ? -1 : (left.size() > right.size() ? 1 : 0));
  }
  if (!fitsICU(left.size()) || !fitsICU(right.size())) {
    // Text that ICU cannot take is still ordered, but by raw units and so with case counting.
    return compareUnits(left, right);
  }
  UErrorCode status = U_ZERO_ERROR;
  // A signed difference, not -1/0/1.
  const int32_t difference =
      u_strCaseCompare(left.data(), static_cast<int32_t>(left.size()), right.data(),
                       static_cast<int32_t>(right.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) {
    return compareUnits(left, right);
  }
  return sign(difference);
}

// Ranges refer to the original text even when the search ran on folded text. An empty or null
// toFind is never found.
CFRange CFStringFind(CFStringRef str, CFStringRef toFind, CFStringCompareFlags options) {
  const CFRange none = CFRangeMake(kCFNotFound, 0);
  if (str == nullptr || toFind == nullptr || toFind->units.empty()) {
    return none;
  }
  const UString &text = str->units;
  const UString &wanted = toFind->units;
  if ((options & kCFCompareCaseInsensitive) == 0) {
    const size_t at = search(text, wanted, options, [](size_t) { return true; });
    return at == UString::npos
               ? none
               : CFRangeMake(static_cast<CFIndex>(at), static_cast<CFIndex>(wanted.size()));
  }
  const Folded haystack = fold(text, true);
  const Folded needle = fold(wanted, false);
  const size_t foldedEnd = haystack.units.size();
  // A folded position is usable only at the start of a code point's folding or at the very end.
  // Searching "s" therefore does not match half of a folded U+00DF.
  auto onBoundary = [&](size_t at) { return at == foldedEnd || haystack.first[at]; };
  const size_t at = search(haystack.units, needle.units, options, [&](size_t start) {
    return onBoundary(start) && onBoundary(start + needle.units.size());
  });
  if (at == UString::npos) {
    return none;
  }
  const size_t end = at + needle.units.size();
  const size_t sourceStart = haystack.source[at];
  const size_t sourceEnd = end == foldedEnd ? text.size() : haystack.source[end];
  return CFRangeMake(static_cast<CFIndex>(sourceStart),
                     static_cast<CFIndex>(sourceEnd - sourceStart));
}

Boolean CFStringHasPrefix(CFStringRef str, CFStringRef prefix) {
  if (str == nullptr || prefix == nullptr) {
    return false;
  }
  // The size test comes first, as a longer prefix cannot match. An empty prefix matches any
  // string; the same holds for suffixes below.
  return str->units.size() >= prefix->units.size() && matchesAt(str->units, 0, prefix->units);
}

Boolean CFStringHasSuffix(CFStringRef str, CFStringRef suffix) {
  if (str == nullptr || suffix == nullptr) {
    return false;
  }
  const UString &text = str->units;
  const UString &end = suffix->units;
  return text.size() >= end.size() && matchesAt(text, text.size() - end.size(), end);
}

// Gives one piece more than there are separators, empty ones included: "a,b," split at "," gives
// "a", "b" and "". An empty text gives one empty piece. The caller owns the array.
CFArrayRef CFStringCreateArrayBySeparatingStrings(CFAllocatorRef /*alloc*/, CFStringRef str,
                                                  CFStringRef separator) {
  if (str == nullptr || separator == nullptr) {
    return nullptr;
  }
  CFMutableArrayRef pieces = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  const UString &text = str->units;
  const UString &cut = separator->units;
  auto add = [&](size_t from, size_t to) {
    CFStringRef piece = qz::cf::makeString(text.substr(from, to - from));
    CFArrayAppendValue(pieces, piece);
    // The array took its own reference when the piece was appended, so the one from creation is
    // given up here.
    CFRelease(piece);
  };
  size_t from = 0;
  // An empty separator would be found at every position without moving from forward, so the loop
  // would not end; the text is returned whole instead.
  if (!cut.empty()) {
    for (size_t at = text.find(cut); at != UString::npos; at = text.find(cut, from)) {
      add(from, at);
      from = at + cut.size();
    }
  }
  add(from, text.size());
  return pieces;
}

// Returns the same object for the same text each time, so constants can be compared by pointer.
// The table is keyed by the UTF-8 bytes.
CFStringRef QZStringMakeConstant(const char *utf8Literal) {
  if (utf8Literal == nullptr) {
    utf8Literal = "";
  }
  // Never destroyed: constants stay valid until the process ends, also in
  // destructors of other static objects.
  static std::mutex *lock = new std::mutex;
  static auto *table = new std::unordered_map<std::string, CFStringRef>;
  // Held across both lookup and insertion, so two threads asking for the same text cannot each
  // create a constant.
  std::lock_guard<std::mutex> guard(*lock);
  auto found = table->find(utf8Literal);
  if (found != table->end()) {
    return found->second;
  }
  UString units;
  qz::cf::appendUTF8(units, utf8Literal, strlen(utf8Literal));
  auto *constant = new __QZString(std::move(units));
  // Done before the constant is entered in the table or returned, so no holder's release can ever
  // free it.
  constant->makeImmortal();
  table->emplace(utf8Literal, constant);
  return constant;
}

/// @file CFString.h
/// Immutable and mutable Unicode strings. A string holds UTF-16 code units;
/// positions and lengths count those units. ICU does all Unicode work.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "CFBase.h"

#include <stdarg.h>

CF_EXTERN_C_BEGIN

typedef const struct __QZString *CFStringRef;  ///< an immutable string
typedef struct __QZString *CFMutableStringRef;  ///< a mutable string
typedef const struct __QZArray *CFArrayRef;  ///< an immutable array (CFArray.h)
typedef const struct __QZDictionary *CFDictionaryRef;  ///< an immutable dictionary (CFDictionary.h)
typedef const struct __QZLocale *CFLocaleRef;  ///< a locale; only null (the root locale) is used

/// An encoding of text: UTF-8, ASCII, UTF-16 or Mac Roman.
typedef UInt32 CFStringEncoding;
enum {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUTF8 = 0x08000100,
  kCFStringEncodingUTF16 = 0x0100,
};

/// Options of comparisons and searches.
typedef CFOptionFlags CFStringCompareFlags;
enum {
  kCFCompareCaseInsensitive = 1,
  kCFCompareBackwards = 4,
  kCFCompareAnchored = 8,
};

/// The type identifier of strings (CFGetTypeID()).
CF_EXPORT CFTypeID CFStringGetTypeID(void);

/// A string from bytes in the given encoding (UTF-8 or ASCII). Null when the
/// bytes are not well-formed (ill-formed UTF-8, overlong forms, surrogates,
/// truncated sequences). isExternalRepresentation must be false.
CF_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8 *bytes,
                                              CFIndex numBytes, CFStringEncoding encoding,
                                              Boolean isExternalRepresentation);
/// A string from zero-terminated text; null when ill-formed or cStr is null.
CF_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                                CFStringEncoding encoding);
/// A string from UTF-16 units, copied as they are.
CF_EXPORT CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar *chars,
                                                   CFIndex numChars);
/// An immutable copy of str.
CF_EXPORT CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef str);
/// Null when the range does not lie inside the string.
CF_EXPORT CFStringRef CFStringCreateWithSubstring(CFAllocatorRef alloc, CFStringRef str,
                                                  CFRange range);

/// Formats: "%@" takes a CFTypeRef (a string is its text, other objects a
/// description, null is "(null)"); "%%" is one percent sign; the printf
/// conversions d i u x X c s ld lu lld llu zu f g p take their C arguments
/// (%s is zero-terminated UTF-8). Null when the format is null, holds an
/// unknown conversion, or an argument's text is ill-formed. formatOptions is
/// ignored.
CF_EXPORT CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                               CFStringRef format, ...);
/// CFStringCreateWithFormat() with the arguments as a va_list.
CF_EXPORT CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef alloc,
                                                           CFDictionaryRef formatOptions,
                                                           CFStringRef format, va_list arguments);

/// The number of UTF-16 units.
CF_EXPORT CFIndex CFStringGetLength(CFStringRef str);
/// The unit at index, which must lie inside the string.
CF_EXPORT UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex index);
/// Copies the units of range into buffer; the range must lie inside the string.
CF_EXPORT void CFStringGetCharacters(CFStringRef str, CFRange range, UniChar *buffer);
/// The units themselves, valid while the string lives and is not changed.
CF_EXPORT const UniChar *CFStringGetCharactersPtr(CFStringRef str);

/// Worst-case size in bytes of length units in the encoding (UTF-8: 3 a unit).
CF_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
/// Zero-terminated text in buffer; false when it does not fit (terminator
/// included) or the string holds an unpaired surrogate.
CF_EXPORT Boolean CFStringGetCString(CFStringRef str, char *buffer, CFIndex bufferSize,
                                     CFStringEncoding encoding);

/// Mutable strings. maxLength 0 means no limit.
CF_EXPORT CFMutableStringRef CFStringCreateMutable(CFAllocatorRef alloc, CFIndex maxLength);
/// A mutable copy of str; maxLength 0 means no limit.
CF_EXPORT CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength,
                                                       CFStringRef str);
/// Replaces the units of range by the replacement (empty: deletes the range).
CF_EXPORT void CFStringReplace(CFMutableStringRef str, CFRange range, CFStringRef replacement);
/// Appends the units of appended.
CF_EXPORT void CFStringAppend(CFMutableStringRef str, CFStringRef appended);
/// Appends numChars UTF-16 units.
CF_EXPORT void CFStringAppendCharacters(CFMutableStringRef str, const UniChar *chars,
                                        CFIndex numChars);
/// Full Unicode lower-casing; a null locale means the root locale (never the
/// environment's). The string may grow (U+0130 becomes two units).
CF_EXPORT void CFStringLowercase(CFMutableStringRef str, CFLocaleRef locale);

/// Compares by UTF-16 units, or with kCFCompareCaseInsensitive after full
/// case folding (root rules).
CF_EXPORT CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b,
                                             CFStringCompareFlags options);
/// First occurrence of toFind (kCFCompareCaseInsensitive: by full case
/// folding, the range being that of the matched units of str); {kCFNotFound, 0}
/// when there is none or toFind is empty.
CF_EXPORT CFRange CFStringFind(CFStringRef str, CFStringRef toFind, CFStringCompareFlags options);
/// Whether str begins with prefix, unit for unit.
CF_EXPORT Boolean CFStringHasPrefix(CFStringRef str, CFStringRef prefix);
/// Whether str ends with suffix, unit for unit.
CF_EXPORT Boolean CFStringHasSuffix(CFStringRef str, CFStringRef suffix);
/// Splits at every occurrence of separator, keeping every piece, empty pieces
/// and the piece after the last separator included: "a;b;" gives "a", "b", "".
CF_EXPORT CFArrayRef CFStringCreateArrayBySeparatingStrings(CFAllocatorRef alloc, CFStringRef str,
                                                            CFStringRef separator);

/// A constant string from a literal: made once, never freed, safe to use from
/// any thread. Use through CFSTR("...").
CF_EXPORT CFStringRef QZStringMakeConstant(const char *utf8Literal);
#ifdef __cplusplus
/// In C++ each use site looks its constant up once.
#define CFSTR(literal)                                                                             \
  ([]() -> CFStringRef {                                                                           \
    static const CFStringRef qzConstant = QZStringMakeConstant("" literal "");                     \
    return qzConstant;                                                                             \
  }())
#else
#define CFSTR(literal) QZStringMakeConstant("" literal "")
#endif

/// Short description of any object (the text itself for a string).
CF_EXPORT CFStringRef CFCopyDescription(CFTypeRef cf);

CF_EXTERN_C_END

/// @file CFNumber.h
/// Numbers: a signed 64-bit integer, an unsigned 64-bit integer above the
/// signed range (property lists carry those), or a double.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "CFBase.h"

CF_EXTERN_C_BEGIN

typedef const struct __QZNumber *CFNumberRef;  ///< a number, integer or floating-point

/// The C type a number is made from or read into.
typedef enum {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
  /// Not of the original set: an unsigned 64-bit value (UInt64).
  kQZNumberUInt64Type = 100,
} CFNumberType;

/// The type identifier of numbers (CFGetTypeID()).
CF_EXPORT CFTypeID CFNumberGetTypeID(void);
/// valuePtr points to a value of the given type. Null for an unknown type.
CF_EXPORT CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void *valuePtr);
/// Converts to the given type; false when the value had to be changed to fit
/// (truncated, out of range), the converted value being stored all the same.
CF_EXPORT Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void *valuePtr);
/// Whether the number was made from a floating-point type.
CF_EXPORT Boolean CFNumberIsFloatType(CFNumberRef number);
/// True for an integer above INT64_MAX (only kQZNumberUInt64Type reads it whole).
CF_EXPORT Boolean QZNumberIsUnsigned64(CFNumberRef number);

CF_EXTERN_C_END

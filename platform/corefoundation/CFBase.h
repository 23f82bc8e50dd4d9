/// @file CFBase.h
/// The object model of the platform layer: reference-counted objects behind
/// opaque C pointers, with the scalar types that the rest of the system uses.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "qzplatform_export.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/// Opens C linkage around declarations, in C++ only.
/// Opens and closes C linkage around declarations, in C++ only.
#define CF_EXTERN_C_BEGIN extern "C" {
/// Closes what CF_EXTERN_C_BEGIN opened.
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

/// Exports a declaration from the platform library.
#define CF_EXPORT QZPLATFORM_EXPORT

CF_EXTERN_C_BEGIN

typedef uint8_t Boolean;  ///< a truth value: 0 false, anything else true
typedef uint8_t UInt8;  ///< an unsigned 8-bit integer
typedef int8_t SInt8;  ///< a signed 8-bit integer
typedef uint16_t UInt16;  ///< an unsigned 16-bit integer
typedef int16_t SInt16;  ///< a signed 16-bit integer
typedef uint32_t UInt32;  ///< an unsigned 32-bit integer
typedef int32_t SInt32;  ///< a signed 32-bit integer
typedef uint64_t UInt64;  ///< an unsigned 64-bit integer
typedef int64_t SInt64;  ///< a signed 64-bit integer
typedef double Float64;  ///< a 64-bit floating-point number
typedef SInt16 OSErr;  ///< a 16-bit result code: 0 (noErr) for success, negative for a failure
typedef SInt32 OSStatus;  ///< a 32-bit result code: 0 (noErr) for success, negative for a failure
typedef UInt32 FourCharCode;  ///< four bytes read as one number, the first byte highest ('MACS')
typedef FourCharCode OSType;  ///< a signature or type code
typedef UInt16 UniChar;  ///< a UTF-16 code unit

#ifndef TRUE
#define TRUE 1  ///< true, as a Boolean
#endif
#ifndef FALSE
#define FALSE 0  ///< false, as a Boolean
#endif

enum { noErr = 0 };

typedef long CFIndex;  ///< a count, an index or a length
typedef unsigned long CFOptionFlags;  ///< flags that combine
typedef unsigned long CFTypeID;  ///< the type of an object (CFGetTypeID())
typedef unsigned long CFHashCode;  ///< a hash (CFHash())

/// Every object of the layer is a CFTypeRef. Null stands for "absent".
typedef const void *CFTypeRef;

/// Allocators exist only so that signatures read as the system expects;
/// every allocator argument is ignored and may be kCFAllocatorDefault (null).
typedef const struct __QZAllocator *CFAllocatorRef;
#ifdef __cplusplus
/// The default allocator: null.
#define kCFAllocatorDefault (static_cast<CFAllocatorRef>(nullptr))
#else
#define kCFAllocatorDefault ((CFAllocatorRef)0)
#endif

/// A range of positions: location and length.
typedef struct {
  CFIndex location;  ///< the first position
  CFIndex length;  ///< the number of positions
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  CFRange range = {location, length};
  return range;
}

/// The order of two values.
typedef enum {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1
} CFComparisonResult;

enum { kCFNotFound = -1 };

/// Takes a reference; returns its argument. Null is not allowed.
CF_EXPORT CFTypeRef CFRetain(CFTypeRef cf);
/// Gives up a reference; the object is destroyed with the last one. Null is
/// not allowed.
CF_EXPORT void CFRelease(CFTypeRef cf);
/// Equality by value for objects of one type (strings by UTF-16 units, arrays
/// and dictionaries element by element, numbers by value); false across types.
CF_EXPORT Boolean CFEqual(CFTypeRef a, CFTypeRef b);
/// Hash consistent with CFEqual.
CF_EXPORT CFHashCode CFHash(CFTypeRef cf);
/// The object's type: compare with CFStringGetTypeID(), CFArrayGetTypeID(), ...
CF_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf);
/// The current count; constants (CFSTR strings, the booleans) answer a very
/// large count that never changes.
CF_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf);

CF_EXTERN_C_END

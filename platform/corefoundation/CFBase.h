/// @file CFBase.h
/// The object model of the platform layer: reference-counted objects behind
/// opaque C pointers, with the scalar types that the rest of the system uses.
#pragma once

#include "qzplatform_export.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

#define CF_EXPORT QZPLATFORM_EXPORT

CF_EXTERN_C_BEGIN

typedef uint8_t Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef double Float64;
typedef SInt16 OSErr;
typedef SInt32 OSStatus;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;
typedef UInt16 UniChar;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

enum { noErr = 0 };

typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;

/// Every object of the layer is a CFTypeRef. Null stands for "absent".
typedef const void *CFTypeRef;

/// Allocators exist only so that signatures read as the system expects;
/// every allocator argument is ignored and may be kCFAllocatorDefault (null).
typedef const struct __QZAllocator *CFAllocatorRef;
#ifdef __cplusplus
#define kCFAllocatorDefault (static_cast<CFAllocatorRef>(nullptr))
#else
#define kCFAllocatorDefault ((CFAllocatorRef)0)
#endif

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  CFRange range = {location, length};
  return range;
}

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
CF_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf);
/// The current count; constants (CFSTR strings, the booleans) answer a very
/// large count that never changes.
CF_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf);

CF_EXTERN_C_END

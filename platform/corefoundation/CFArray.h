/// @file CFArray.h
/// Ordered collections of objects. Arrays always retain their elements (the
/// kCFTypeArrayCallBacks semantics); the callbacks argument is accepted for
/// the familiar signatures and may be &kCFTypeArrayCallBacks or null.
#pragma once

// clang-format off
#include "QZPlatformNames.h"  // first: the names below are prefixed symbols
// clang-format on

#include "CFBase.h"

CF_EXTERN_C_BEGIN

typedef const struct __QZArray *CFArrayRef;  ///< an immutable array
typedef struct __QZArray *CFMutableArrayRef;  ///< a mutable array

/// Callbacks of an array: only kCFTypeArrayCallBacks (retain and release) exist.
typedef struct {
  CFIndex version;  ///< 0
} CFArrayCallBacks;
/// Elements are objects, retained while the array holds them.
CF_EXPORT extern const CFArrayCallBacks kCFTypeArrayCallBacks;

/// The type identifier of arrays (CFGetTypeID()).
CF_EXPORT CFTypeID CFArrayGetTypeID(void);
/// An array of the numValues objects at values (each retained).
CF_EXPORT CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void **values, CFIndex numValues,
                                   const CFArrayCallBacks *callBacks);
/// An immutable copy of array (the elements retained, not copied).
CF_EXPORT CFArrayRef CFArrayCreateCopy(CFAllocatorRef alloc, CFArrayRef array);
/// capacity 0 means no limit.
CF_EXPORT CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const CFArrayCallBacks *callBacks);
/// A mutable copy of array; capacity 0 means no limit.
CF_EXPORT CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity,
                                                     CFArrayRef array);

/// The number of elements.
CF_EXPORT CFIndex CFArrayGetCount(CFArrayRef array);
/// Borrowed: valid while the array holds it. The index must be in range.
CF_EXPORT const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
/// Appends value (retained).
CF_EXPORT void CFArrayAppendValue(CFMutableArrayRef array, const void *value);
/// Inserts value (retained) before index; index == count appends.
CF_EXPORT void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value);
/// Replaces the element at index (index == count appends).
CF_EXPORT void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value);
/// Removes the element at index (released).
CF_EXPORT void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index);
/// Removes every element.
CF_EXPORT void CFArrayRemoveAllValues(CFMutableArrayRef array);

CF_EXTERN_C_END

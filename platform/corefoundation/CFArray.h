/// @file CFArray.h
/// Ordered collections of objects. Arrays always retain their elements (the
/// kCFTypeArrayCallBacks semantics); the callbacks argument is accepted for
/// the familiar signatures and may be &kCFTypeArrayCallBacks or null.
#pragma once

#include "CFBase.h"

CF_EXTERN_C_BEGIN

typedef const struct __QZArray *CFArrayRef;
typedef struct __QZArray *CFMutableArrayRef;

typedef struct {
  CFIndex version;
} CFArrayCallBacks;
CF_EXPORT extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CF_EXPORT CFTypeID CFArrayGetTypeID(void);
CF_EXPORT CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void **values, CFIndex numValues,
                                   const CFArrayCallBacks *callBacks);
CF_EXPORT CFArrayRef CFArrayCreateCopy(CFAllocatorRef alloc, CFArrayRef array);
/// capacity 0 means no limit.
CF_EXPORT CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const CFArrayCallBacks *callBacks);
CF_EXPORT CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity,
                                                     CFArrayRef array);

CF_EXPORT CFIndex CFArrayGetCount(CFArrayRef array);
/// Borrowed: valid while the array holds it. The index must be in range.
CF_EXPORT const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
CF_EXPORT void CFArrayAppendValue(CFMutableArrayRef array, const void *value);
CF_EXPORT void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value);
CF_EXPORT void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value);
CF_EXPORT void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index);
CF_EXPORT void CFArrayRemoveAllValues(CFMutableArrayRef array);

CF_EXTERN_C_END

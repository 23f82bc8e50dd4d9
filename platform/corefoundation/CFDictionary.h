/// @file CFDictionary.h
/// Key-value collections. Keys and values are objects, retained; keys compare
/// with CFEqual and CFHash. Keys keep the order of their first insertion, so a
/// dictionary written out reads back in the same order. The callbacks
/// arguments may be the kCFType… callbacks or null.
#pragma once

#include "CFBase.h"

CF_EXTERN_C_BEGIN

typedef const struct __QZDictionary *CFDictionaryRef;
typedef struct __QZDictionary *CFMutableDictionaryRef;

typedef struct {
  CFIndex version;
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
} CFDictionaryValueCallBacks;
CF_EXPORT extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
CF_EXPORT extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
CF_EXPORT extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CF_EXPORT CFTypeID CFDictionaryGetTypeID(void);
CF_EXPORT CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void **keys,
                                             const void **values, CFIndex numValues,
                                             const CFDictionaryKeyCallBacks *keyCallBacks,
                                             const CFDictionaryValueCallBacks *valueCallBacks);
CF_EXPORT CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef alloc, CFDictionaryRef dict);
CF_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef alloc, CFIndex capacity, const CFDictionaryKeyCallBacks *keyCallBacks,
    const CFDictionaryValueCallBacks *valueCallBacks);
CF_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef alloc,
                                                               CFIndex capacity,
                                                               CFDictionaryRef dict);

CF_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
/// Borrowed value for key, or null.
CF_EXPORT const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key);
CF_EXPORT Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void *key,
                                                const void **value);
CF_EXPORT Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void *key);
/// Keys and values in insertion order; either array may be null.
CF_EXPORT void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void **keys,
                                            const void **values);
/// Sets or replaces (a replaced key keeps its position).
CF_EXPORT void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key,
                                    const void *value);
/// Adds only when the key is not there.
CF_EXPORT void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void *key,
                                    const void *value);
CF_EXPORT void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void *key);
CF_EXPORT void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict);

CF_EXTERN_C_END
